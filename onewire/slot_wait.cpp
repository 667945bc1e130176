// The slot echo wait. On a native UART or an adapter without latency a slot
// echo comes about one frame time (87 us) after its byte was written, and
// the ROM search waits for 192 of them per pass, one after the other: such
// an echo is polled for, so that it is taken at once rather than after a
// wakeup from poll. An echo that has not come within that first stretch is
// being held back (a USB adapter's latency timer, a UART's receive timeout)
// and the wait blocks in poll until it comes or the wait gives up.
#include <sched.h>

#include "onewire/clock.h"
#include "onewire/link_waits.h"
#include "onewire/port_table.h"

namespace {

// One and a half frame times (130 us): the echo's own frame, and half as
// much again for its way through the kernel and the adapter. Every
// microsecond longer is spent on the processor for each late echo.
constexpr int64_t SLOT_POLL_US = ow_wire_time_us(3, OW_SLOT_BAUD) / 2;

}  // namespace

void ow_wait_slot_echo(PortId port)
{
    const int64_t start_us = ow_clock_us();
    // The counter says "more than 35 ms" from the moment it reads start + 36.
    const int64_t give_up_us = (ow_clock_ms() + OW_SLOT_ECHO_LIMIT_MS + 1) * 1000;
    for (;;) {
        if (ow_pt_pending(port) > 0)
            return;
        if (ow_clock_us() - start_us >= SLOT_POLL_US)
            break;
        // The kernel work that carries the slot byte out and its echo in may
        // be queued on this processor.
        sched_yield();
    }
    ow_block_until_input(port, give_up_us);
}
