// The echo waits as they were before they blocked: the reset wait sleeps
// 2 ms per pass, the slot and block waits poll the pending count and the
// counter without sleeping. Linked into owbench_spin in place of
// onewire/link_waits.cpp and onewire/slot_wait.cpp, so that one run shows
// both side by side.
#include "onewire/link_waits.h"

#include "bench/polled_slot_wait.h"
#include "onewire/clock.h"
#include "onewire/port_table.h"

namespace {

constexpr int RESET_POLL_SLEEP_MS = 2;

}  // namespace

void ow_wait_reset_echo(PortId port)
{
    const int64_t start = ow_clock_ms();
    for (;;) {
        ow_sleep_ms(RESET_POLL_SLEEP_MS);
        if (ow_pt_pending(port) > 0)
            return;
        if (ow_clock_ms() - start > OW_RESET_ECHO_LIMIT_MS)
            return;
    }
}

void ow_wait_slot_echo(PortId port)
{
    polled_slot_wait(port, [] {});
}

void ow_wait_block_echo(PortId port, int count, int64_t start)
{
    const int64_t limit = ow_block_echo_limit_ms(count);
    const int wanted = count * OW_SLOTS_PER_BYTE;
    for (;;) {
        if (ow_clock_ms() - start >= limit)
            return;
        if (ow_pt_pending(port) >= wanted)
            return;
    }
}
