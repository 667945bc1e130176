// The serial flags of a bus port (TIOCGSERIAL / TIOCSSERIAL). A USB serial
// adapter with a latency timer hands received bytes over only when its
// timer runs out, which for an FTDI chip is 16 ms by default, so every echo
// would wait that long; while the port's ASYNC_LOW_LATENCY flag is set, the
// ftdi_sio driver runs the timer at 1 ms. Any process that may open the
// port may set that flag. Only a USB serial adapter's port is asked; a
// device without serial flags or a refused request changes nothing, and
// nobody is told.
//
//   ow_serial_is_usb_serial      whether the descriptor is a USB serial adapter's port (sysfs)
//   ow_serial_low_latency_on     set the flag where it is clear, on such a port: whether this changed it
//   ow_serial_low_latency_off    clear the flag again
#ifndef VORLIX_ONEWIRE_SERIAL_FLAGS_H
#define VORLIX_ONEWIRE_SERIAL_FLAGS_H

#include <string>

struct serial_struct;

bool ow_serial_is_usb_serial(int fd);
bool ow_serial_low_latency_on(int fd);
void ow_serial_low_latency_off(int fd);

// The serial-flags request on a descriptor, TIOCGSERIAL or TIOCSSERIAL: 0 on
// success, as ioctl(2). A pty has no serial flags, so tests put their own
// function here to watch what the port table asks for.
using OwSerialFlagsFn = int (*)(int fd, unsigned long request, struct serial_struct *serial);
extern OwSerialFlagsFn ow_pt_serial_flags_fn;
int ow_pt_serial_ioctl(int fd, unsigned long request, struct serial_struct *serial);

// Where sysfs is mounted ("/sys"): a port is a USB serial adapter's where
// dev/char/MAJOR:MINOR/device/subsystem under it leads to bus/usb-serial.
// Tests put a small tree of their own here.
extern std::string ow_pt_sysfs_root;

#endif
