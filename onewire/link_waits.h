// The echo waits of the link primitives. Each starts from one reading of
// the millisecond counter and returns when its echoes are pending or its
// time is up; it never fails by itself: the caller looks at the pending
// count and decides. onewire/link_waits.cpp has the waits of the bus
// master; bench/spin_waits.cpp the busy-polling ones it had before, for the
// benchmark's comparison.
#ifndef VORLIX_ONEWIRE_LINK_WAITS_H
#define VORLIX_ONEWIRE_LINK_WAITS_H

#include <cstdint>

#include "onewire/onewire.h"

constexpr int OW_SLOTS_PER_BYTE = 8;
constexpr int OW_SLOT_BAUD = 115200;
constexpr int OW_BITS_PER_FRAME = 10;  // 8N1
// The reset wait gives up once the elapsed time exceeds this, the slot wait likewise.
constexpr int OW_RESET_ECHO_LIMIT_MS = 31;
constexpr int OW_SLOT_ECHO_LIMIT_MS = 35;

// A block wait gives up when the elapsed time reaches this.
constexpr int64_t ow_block_echo_limit_ms(int count)
{
    return (static_cast<int64_t>(count) + 18) * 2;
}

// At least one byte pending, or the limit passed.
void ow_wait_reset_echo(PortId port);
void ow_wait_slot_echo(PortId port);
// At least 8 x count bytes pending, or the limit reached, counted from start.
void ow_wait_block_echo(PortId port, int count, int64_t start);

#endif
