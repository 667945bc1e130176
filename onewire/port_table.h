// The port table: the only holder of the serial descriptors. Static ids
// 0..999 index it directly; OW_ANY_PORT asks it to allocate a handle.
// When a device hangs up or is gone (POLLHUP, EIO, ENODEV), its descriptor
// is closed at once and the id stays open with its device away, until
// ow_pt_reopen brings the device back or the id is closed.
#ifndef VORLIX_ONEWIRE_PORT_TABLE_H
#define VORLIX_ONEWIRE_PORT_TABLE_H

#include <cstdint>

#include "onewire/onewire.h"

// Allocated handles start here, clear of the static ids and the aliases.
constexpr PortId OW_FIRST_HANDLE = 0x10000;

// What the slot wait has learned of a port's echoes (onewire/slot_wait.cpp).
// Zero on every open and reopen: another adapter may be behind the path.
struct OwEchoTiming {
    int delays_known;
    double delay_us;   // from the end of a slot's write to its echo seen pending
    double spread_us;  // the mean deviation from it
};

// Opens path raw 8N1 at baud (9600 or 115200) under id, a static id or
// OW_ANY_PORT, and sets its low-latency serial flag (onewire/serial_flags.h):
// the descriptor for a static id, the new handle for OW_ANY_PORT, 0 when
// open(2) fails or another program holds the device's lock (errno
// EWOULDBLOCK), before any line setting. The lock (flock, exclusive) is the
// device node's, whatever name or link led there; every id of this table
// on that node shares it, each with a descriptor of its own, and it is let
// go with the last of them (as is the low-latency flag). A static id that
// is open is closed first, without touching its modem lines.
int ow_pt_open(const char *path, int baud, PortId id);
// Open, whether its device is there or away.
bool ow_pt_is_open(PortId id);
// Open with its device there, and another id of the table on the same node.
bool ow_pt_shares_device(PortId id);
// Open with its device away.
bool ow_pt_is_away(PortId id);
// Opens the path of an id whose device is away again, with the same line
// settings: whether the device is back.
bool ow_pt_reopen(PortId id);
// The echo timing of an open id, away or not; nullptr when id names no open port.
OwEchoTiming *ow_pt_echo_timing(PortId id);
// 0 when id names no open port or its device is away.
int ow_pt_descriptor(PortId id);
int ow_pt_pending(PortId id);
// Blocks until input is pending or timeout_us has passed: whether input is
// pending. A port that cannot deliver input (not open, away, hung up, in
// error) takes the whole timeout, so that a wait on it keeps its give-up
// time without spinning.
bool ow_pt_wait_input(PortId id, int64_t timeout_us);
// How a short timed sleep ended: its time up with no input pending; input
// pending, its time up too or not known; input pending while its timer
// still ran.
enum OwSleepEnd { OW_SLEEP_TIMED_OUT, OW_SLEEP_INPUT, OW_SLEEP_INPUT_EARLY };
// The same wait, for a short sleep that must end on time: the timeout runs
// on a timer descriptor of the thread's own, whose timer carries no timer
// slack, where poll's own timeout ends the thread's slack (50 us by
// default) late.
OwSleepEnd ow_pt_sleep_for_input(PortId id, int64_t timeout_us);
// Never waits: the number of bytes read, 0 when nothing is pending or on error.
int ow_pt_read(PortId id, uint8_t *buffer, int count);
// The number of bytes written, 0 on error or once the stop flag is set.
int ow_pt_write(PortId id, const uint8_t *data, int count);
extern const volatile sig_atomic_t *ow_pt_stop_flag;
// line is TIOCM_DTR or TIOCM_RTS: whether it ended in the requested state.
bool ow_pt_set_modem_line(PortId id, int line, bool on);
// Both clear a low-latency flag that the open set before the last
// descriptor on its device closes.
void ow_pt_close(PortId id);
void ow_pt_close_all();

// The modem-line request on a descriptor. A pty has no modem lines, so tests
// put their own function here to watch what the bus master asks for.
using OwModemLineFn = bool (*)(int fd, int line, bool on);
extern OwModemLineFn ow_pt_modem_line_fn;
bool ow_pt_tiocm_set_line(int fd, int line, bool on);

#endif
