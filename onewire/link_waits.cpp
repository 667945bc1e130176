// Echo waits that block in the kernel: the thread sleeps until input comes
// or, while a block's echoes are still streaming in, for the wire time of
// those still missing. No sleep runs past the wait's limit.
#include "onewire/link_waits.h"

#include <algorithm>

#include "onewire/clock.h"
#include "onewire/port_table.h"

namespace {

// Rounded up, so that the sleep ends after the last of them.
int64_t wire_time_us(int64_t slots)
{
    constexpr int64_t DIVISOR = OW_SLOT_BAUD;
    return (slots * OW_BITS_PER_FRAME * 1000000 + DIVISOR - 1) / DIVISOR;
}

}  // namespace

void ow_wait_reset_echo(PortId port)
{
    // The counter says "more than 31 ms" from the moment it reads start + 32.
    const int64_t give_up_us = (ow_clock_ms() + OW_RESET_ECHO_LIMIT_MS + 1) * 1000;
    for (;;) {
        if (ow_pt_pending(port) > 0)
            return;
        const int64_t now_us = ow_clock_us();
        if (now_us >= give_up_us)
            return;
        ow_pt_wait_input(port, give_up_us - now_us);
    }
}

// A slot echo comes after about 87 us, so it is polled without sleeping:
// waking a sleeping thread for each of the search's 192 slots per pass costs
// more than that.
void ow_wait_slot_echo(PortId port)
{
    const int64_t start = ow_clock_ms();
    for (;;) {
        if (ow_pt_pending(port) > 0)
            return;
        if (ow_clock_ms() - start > OW_SLOT_ECHO_LIMIT_MS)
            return;
    }
}

// The first echo is waited for in poll; after it the rest follow at line
// speed, and poll would only report at once the input already there.
void ow_wait_block_echo(PortId port, int count, int64_t start)
{
    const int64_t give_up_us = (start + ow_block_echo_limit_ms(count)) * 1000;
    const int wanted = count * OW_SLOTS_PER_BYTE;
    for (;;) {
        const int64_t now_us = ow_clock_us();
        if (now_us >= give_up_us)
            return;
        const int pending = ow_pt_pending(port);
        if (pending >= wanted)
            return;
        if (pending == 0)
            ow_pt_wait_input(port, give_up_us - now_us);
        else
            ow_sleep_us(std::min(give_up_us - now_us, wire_time_us(wanted - pending)));
    }
}
