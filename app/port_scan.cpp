// Port discovery: every entry tty* of the device directory that is a
// serial port, no console and no terminal in use, and that opens, is
// offered in the port selector, in directory order.
#include <fcntl.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "app/sensor_table.h"
#include "app/window.h"
#include "onewire/onewire.h"

namespace {

// The probe's line: 9600 8N1 raw, receiver on, modem status ignored,
// without the bus port's control characters.
void probe_line_settings(int fd)
{
    termios settings{};
    ow_raw_line_settings(&settings, 9600, false);
    tcflush(fd, TCIFLUSH);
    tcsetattr(fd, TCSANOW, &settings);
}

}  // namespace

int scan_serial_ports_in(const char *directory, const OwPortRoots &roots)
{
    for (const std::string &name : serial_port_names_in(directory, roots)) {
        const std::string path = std::string(directory) + name;
        // Non-blocking, so that a port waiting for its carrier cannot hold up start-up.
        const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0)
            continue;
        // A port that another master holds is offered, but its line is
        // that master's bus: the probe leaves it alone.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            probe_line_settings(fd);
        close(fd);
        port_selector_add(name.c_str());
    }
    return 0;
}

int scan_serial_ports()
{
    return scan_serial_ports_in("/dev/", OW_SYSTEM_ROOTS);
}
