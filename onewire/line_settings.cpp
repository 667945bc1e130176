/*
 * Builds a raw 8-bit termios in memory; applying it to a device is left to the caller.
 */
#include <termios.h>

#include "onewire/onewire.h"

void ow_raw_line_settings(struct termios *settings, int baud, bool bus_control_chars)
{
    // Any baud but 9600 selects 115200.
    const speed_t speed = baud == 9600 ? B9600 : B115200;
    // From zeros, not from whatever the device had before.
    *settings = termios{};
    settings->c_iflag = IGNPAR;
    settings->c_cflag = CS8 | CREAD | CLOCAL;
    // A blocking read waits for one byte, with no timer.
    settings->c_cc[VMIN] = 1;
    settings->c_cc[VTIME] = 0;
    if (bus_control_chars) {
        settings->c_cc[VEOF] = 4;
        settings->c_cc[VSTART] = 21;
        settings->c_cc[VSTOP] = 23;
    }
    cfsetispeed(settings, speed);
    cfsetospeed(settings, speed);
}
