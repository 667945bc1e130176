// Another program on the bus: opens the device named by its argument as its
// bus master's default port, and exits with 0, or 100 + the last error.
#include "onewire/onewire.h"

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    ow_init();
    const int opened = ow_open_port(argv[1], OW_DEFAULT_PORT);
    return opened != 0 ? 0 : 100 + ow_last_error();
}
