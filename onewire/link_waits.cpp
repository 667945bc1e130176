// The reset and block waits block in the kernel. An echo cannot come before
// its frames have crossed the line, so such a wait first sleeps for that
// wire time; if nothing has come by then, it blocks in poll until input
// arrives, and while a block's echoes are streaming in it sleeps for the
// wire time of those still missing (poll would report at once the input
// already there). No sleep runs past the wait's limit.
#include "onewire/link_waits.h"

#include <sched.h>

#include <algorithm>

#include "onewire/clock.h"
#include "onewire/port_table.h"

namespace {

constexpr int RESET_BAUD = 9600;

}  // namespace

OwWaitCalls ow_wait_calls = {ow_pt_pending, ow_pt_wait_input, ow_pt_sleep_for_input, sched_yield};

void ow_block_until_input(PortId port, int64_t give_up_us)
{
    for (;;) {
        if (ow_wait_calls.pending(port) > 0)
            return;
        const int64_t now_us = ow_clock_us();
        if (now_us >= give_up_us)
            return;
        ow_wait_calls.wait_input(port, give_up_us - now_us);
    }
}

void ow_wait_reset_echo(PortId port)
{
    // The counter says "more than 31 ms" from the moment it reads start + 32.
    const int64_t give_up_us = (ow_clock_ms() + OW_RESET_ECHO_LIMIT_MS + 1) * 1000;
    ow_sleep_us(std::min(ow_wire_time_us(1, RESET_BAUD), give_up_us - ow_clock_us()));
    ow_block_until_input(port, give_up_us);
}

void ow_wait_block_echo(PortId port, int count, int64_t start)
{
    const int64_t give_up_us = (start + ow_block_echo_limit_ms(count)) * 1000;
    const int wanted = count * OW_SLOTS_PER_BYTE;
    ow_sleep_us(std::min(ow_wire_time_us(wanted, OW_SLOT_BAUD), give_up_us - ow_clock_us()));
    for (;;) {
        const int64_t now_us = ow_clock_us();
        if (now_us >= give_up_us)
            return;
        const int pending = ow_wait_calls.pending(port);
        if (pending >= wanted)
            return;
        if (pending == 0)
            ow_wait_calls.wait_input(port, give_up_us - now_us);
        else
            ow_sleep_us(std::min(give_up_us - now_us, ow_wire_time_us(wanted - pending, OW_SLOT_BAUD)));
    }
}
