// The slot echo wait of before, shared by the benchmark's earlier variants:
// it polls the pending count and the counter for as long as the echo takes,
// calling between() on each pass.
#ifndef VORLIX_BENCH_POLLED_SLOT_WAIT_H
#define VORLIX_BENCH_POLLED_SLOT_WAIT_H

#include "onewire/clock.h"
#include "onewire/link_waits.h"
#include "onewire/port_table.h"

inline void polled_slot_wait(PortId port, void (*between)())
{
    const int64_t start = ow_clock_ms();
    for (;;) {
        if (ow_pt_pending(port) > 0)
            return;
        if (ow_clock_ms() - start > OW_SLOT_ECHO_LIMIT_MS)
            return;
        between();
    }
}

#endif
