// Time base of the bus master: whole milliseconds of wall-clock time since
// the counter's first use, and sleeps.
#ifndef VORLIX_ONEWIRE_CLOCK_H
#define VORLIX_ONEWIRE_CLOCK_H

#include <cstdint>

int64_t ow_clock_ms();
// The same clock in microseconds: ow_clock_ms() is this divided by 1000,
// rounded down, so a wait can sleep exactly until the counter reaches a value.
int64_t ow_clock_us();
void ow_sleep_ms(int ms);
void ow_sleep_us(int64_t us);

#endif
