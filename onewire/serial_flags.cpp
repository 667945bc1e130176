#include "onewire/serial_flags.h"

#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <climits>
#include <cstdlib>

OwSerialFlagsFn ow_pt_serial_flags_fn = ow_pt_serial_ioctl;
std::string ow_pt_sysfs_root = "/sys";

int ow_pt_serial_ioctl(int fd, unsigned long request, struct serial_struct *serial)
{
    return ioctl(fd, request, serial);
}

namespace {

std::string resolved(const std::string &path)
{
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) ? buffer : "";
}

}  // namespace

bool ow_serial_is_usb_serial(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    std::string subsystem = resolved(ow_pt_sysfs_root + "/dev/char/" + std::to_string(major(st.st_rdev)) + ":" +
                                     std::to_string(minor(st.st_rdev)) + "/device/subsystem");
    return !subsystem.empty() && subsystem == resolved(ow_pt_sysfs_root + "/bus/usb-serial");
}

bool ow_serial_low_latency_on(int fd)
{
    // Only the USB serial drivers have a latency timer that the flag
    // shortens; to every other driver TIOCSSERIAL is a request to apply (or
    // refuse) every field of the structure, for nothing.
    if (!ow_serial_is_usb_serial(fd))
        return false;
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
