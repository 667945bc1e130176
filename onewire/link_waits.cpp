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

// Rounded up, so that a sleep ends after the last of the frames.
int64_t wire_time_us(int64_t frames, int baud)
{
    return (frames * OW_BITS_PER_FRAME * 1000000 + baud - 1) / baud;
}

}  // namespace

void ow_wait_reset_echo(PortId port)
{
    // The counter says "more than 31 ms" from the moment it reads start + 32.
    const int64_t give_up_us = (ow_clock_ms() + OW_RESET_ECHO_LIMIT_MS + 1) * 1000;
    ow_sleep_us(std::min(wire_time_us(1, RESET_BAUD), give_up_us - ow_clock_us()));
    for (;;) {
        if (ow_pt_pending(port) > 0)
            return;
        const int64_t now_us = ow_clock_us();
        if (now_us >= give_up_us)
            return;
        ow_pt_wait_input(port, give_up_us - now_us);
    }
}

// A slot echo comes after about 87 us and the ROM search waits for 192 of
// them per pass, one after the other, so it is polled: a wakeup from poll
// for each would add to every one. Each pass yields, because the kernel
// work that carries the slot byte out and its echo in may be queued on
// this processor; right after one of the sleeping waits above, a thread
// that only spun would hold it off for milliseconds.
void ow_wait_slot_echo(PortId port)
{
    const int64_t start = ow_clock_ms();
    for (;;) {
        if (ow_pt_pending(port) > 0)
            return;
        if (ow_clock_ms() - start > OW_SLOT_ECHO_LIMIT_MS)
            return;
        sched_yield();
    }
}

void ow_wait_block_echo(PortId port, int count, int64_t start)
{
    const int64_t give_up_us = (start + ow_block_echo_limit_ms(count)) * 1000;
    const int wanted = count * OW_SLOTS_PER_BYTE;
    ow_sleep_us(std::min(wire_time_us(wanted, OW_SLOT_BAUD), give_up_us - ow_clock_us()));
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
            ow_sleep_us(std::min(give_up_us - now_us, wire_time_us(wanted - pending, OW_SLOT_BAUD)));
    }
}
