/*
 * Turns monotonic clock readings into counts from one shared base, and wait lengths into nanosleep
 * calls. Readings go through a replaceable function pointer; the sleeps do not.
 */
#include "onewire/clock.h"

#include <cerrno>

OwClockReadFn ow_clock_read_fn = clock_gettime;

namespace {

struct timespec monotonic_now()
{
    struct timespec now {};
    ow_clock_read_fn(CLOCK_MONOTONIC, &now);
    return now;
}

time_t base_seconds()
{
    // Fixed once, at the first reading, and cut to whole seconds: a first reading at 100.7 s gives
    // base 100 and a count of 700 ms, not 0.
    static const time_t base = monotonic_now().tv_sec;
    return base;
}

void sleep_for(struct timespec left)
{
    // A signal must not cut a wait short.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace

int64_t ow_clock_ms()
{
    // Taken before the reading below, so the very first count cannot be negative.
    const time_t base = base_seconds();
    const struct timespec now = monotonic_now();
    return (static_cast<int64_t>(now.tv_sec) - base) * 1000 + now.tv_nsec / 1000000;
}

int64_t ow_clock_us()
{
    const time_t base = base_seconds();
    const struct timespec now = monotonic_now();
    return (static_cast<int64_t>(now.tv_sec) - base) * 1000000 + now.tv_nsec / 1000;
}

void ow_sleep_ms(int ms)
{
    if (ms <= 0)
        return;
    struct timespec left {};
    left.tv_sec = ms / 1000;
    left.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    sleep_for(left);
}

void ow_sleep_us(int64_t us)
{
    if (us <= 0)
        return;
    struct timespec left {};
    left.tv_sec = static_cast<time_t>(us / 1000000);
    left.tv_nsec = static_cast<long>(us % 1000000) * 1000L;
    sleep_for(left);
}
