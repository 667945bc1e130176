// The slot echo wait before it learned each port's echo delay: it polls,
// yielding, for one and a half frame times (130 us), then blocks in poll
// until the echo comes or the wait gives up. Linked into owbench_brief in
// place of onewire/slot_wait.cpp, every other wait the bus master's own,
// so that one run shows both.
#include <sched.h>

#include "onewire/clock.h"
#include "onewire/link_waits.h"
#include "onewire/port_table.h"

namespace {

constexpr int64_t SLOT_POLL_US = ow_wire_time_us(3, OW_SLOT_BAUD) / 2;

}  // namespace

void ow_wait_slot_echo(PortId port)
{
    const int64_t start_us = ow_clock_us();
    const int64_t give_up_us = (ow_clock_ms() + OW_SLOT_ECHO_LIMIT_MS + 1) * 1000;
    for (;;) {
        if (ow_pt_pending(port) > 0)
            return;
        if (ow_clock_us() - start_us >= SLOT_POLL_US)
            break;
        sched_yield();
    }
    ow_block_until_input(port, give_up_us);
}
