// Time base of the bus master: whole milliseconds of wall-clock time since
// the counter's first use, and millisecond sleeps.
#ifndef VORLIX_ONEWIRE_CLOCK_H
#define VORLIX_ONEWIRE_CLOCK_H

#include <cstdint>

int64_t ow_clock_ms();
void ow_sleep_ms(int ms);

#endif
