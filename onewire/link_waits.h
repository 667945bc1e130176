// The echo waits of the link primitives. Each starts from one reading of
// the millisecond counter and returns when its echoes are pending or its
// time is up; it never fails by itself: the caller looks at the pending
// count and decides. onewire/link_waits.cpp has the reset and block waits
// of the bus master, onewire/slot_wait.cpp its slot wait; bench/ has the
// waits it had before, for the benchmark's comparisons.
#ifndef VORLIX_ONEWIRE_LINK_WAITS_H
#define VORLIX_ONEWIRE_LINK_WAITS_H

#include <cstdint>

#include "onewire/onewire.h"
#include "onewire/port_table.h"

constexpr int OW_SLOTS_PER_BYTE = 8;
constexpr int OW_SLOT_BAUD = 115200;
constexpr int OW_BITS_PER_FRAME = 10;  // 8N1
// The reset wait gives up once the elapsed time exceeds this, the slot wait likewise.
constexpr int OW_RESET_ECHO_LIMIT_MS = 31;
constexpr int OW_SLOT_ECHO_LIMIT_MS = 35;

// The wire time of frames at baud, rounded up, so that a sleep for it ends
// after the last of them.
constexpr int64_t ow_wire_time_us(int64_t frames, int baud)
{
    return (frames * OW_BITS_PER_FRAME * 1000000 + baud - 1) / baud;
}

// A block wait gives up when the elapsed time reaches this.
constexpr int64_t ow_block_echo_limit_ms(int count)
{
    return (static_cast<int64_t>(count) + 18) * 2;
}

// The port calls of the echo waits: the port table's and sched_yield,
// unless a test puts its own here to run a wait on a clock of its own
// (ow_clock_read_fn) against an adapter of its own.
struct OwWaitCalls {
    int (*pending)(PortId port);
    bool (*wait_input)(PortId port, int64_t timeout_us);
    // A short timed sleep, woken by input too.
    OwSleepEnd (*sleep_input)(PortId port, int64_t timeout_us);
    int (*yield)();
};
extern OwWaitCalls ow_wait_calls;

// Blocks in poll until at least one byte is pending or the counter in
// microseconds reaches give_up_us.
void ow_block_until_input(PortId port, int64_t give_up_us);
// At least one byte pending, or the limit passed.
void ow_wait_reset_echo(PortId port);
void ow_wait_slot_echo(PortId port);
// At least 8 x count bytes pending, or the limit reached, counted from start.
void ow_wait_block_echo(PortId port, int count, int64_t start);

#endif
