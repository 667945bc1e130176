// The slot echo wait as it was before it blocked: it polls the pending count
// and the counter, yielding the processor on each pass, for as long as the
// echo takes. Linked into owbench_yield in place of onewire/slot_wait.cpp,
// every other wait the bus master's own, so that one run shows both.
#include <sched.h>

#include "onewire/clock.h"
#include "onewire/link_waits.h"
#include "onewire/port_table.h"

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
