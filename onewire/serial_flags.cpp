#include "onewire/serial_flags.h"

#include <linux/serial.h>
#include <sys/ioctl.h>

OwSerialFlagsFn ow_pt_serial_flags_fn = ow_pt_serial_ioctl;

int ow_pt_serial_ioctl(int fd, unsigned long request, struct serial_struct *serial)
{
    return ioctl(fd, request, serial);
}

bool ow_serial_low_latency_on(int fd)
{
    struct serial_struct serial {};
    if (ow_pt_serial_flags_fn(fd, TIOCGSERIAL, &serial) != 0)
        return false;
    if ((serial.flags & ASYNC_LOW_LATENCY) != 0)
        return false;
    // Only this one flag changes: the others need privileges.
    serial.flags |= ASYNC_LOW_LATENCY;
    return ow_pt_serial_flags_fn(fd, TIOCSSERIAL, &serial) == 0;
}

void ow_serial_low_latency_off(int fd)
{
    // Read afresh rather than written back as it was at the open, so that
    // nothing else set on the port since then is undone.
    struct serial_struct serial {};
    if (ow_pt_serial_flags_fn(fd, TIOCGSERIAL, &serial) != 0 || (serial.flags & ASYNC_LOW_LATENCY) == 0)
        return;
    serial.flags &= ~ASYNC_LOW_LATENCY;
    ow_pt_serial_flags_fn(fd, TIOCSSERIAL, &serial);
}
