// The slot echo wait as it was before it blocked: it polls, yielding the
// processor on each pass, for as long as the echo takes. Linked into
// owbench_yield in place of onewire/slot_wait.cpp, every other wait the bus
// master's own, so that one run shows both.
#include <sched.h>

#include "bench/polled_slot_wait.h"

void ow_wait_slot_echo(PortId port)
{
    polled_slot_wait(port, [] { sched_yield(); });
}
