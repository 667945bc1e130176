// Time base of the bus master: whole milliseconds of the monotonic clock
// since the counter's first use, and sleeps. The wall clock is never read,
// so a step of it (a Pi without a clock battery is set from the network
// after boot) changes no wait.
#ifndef VORLIX_ONEWIRE_CLOCK_H
#define VORLIX_ONEWIRE_CLOCK_H

#include <time.h>

#include <cstdint>

int64_t ow_clock_ms();
// The same clock in microseconds: ow_clock_ms() is this divided by 1000,
// rounded down, so a wait can sleep exactly until the counter reaches a value.
int64_t ow_clock_us();
void ow_sleep_ms(int ms);
void ow_sleep_us(int64_t us);

// How the counter reads a clock; clock_gettime unless a test puts its own
// clocks here, to step one of them under a running wait.
using OwClockReadFn = int (*)(clockid_t clock, struct timespec *now);
extern OwClockReadFn ow_clock_read_fn;

#endif
