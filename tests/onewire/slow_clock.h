// The bus master's millisecond counter slowed down through its clock seam,
// for the tests of what an echo wait decides near its limit: with the
// counter running SLOW_CLOCK_FACTOR times slower than real time, a 32 ms
// limit lasts 320 ms, so a late echo, the limit and a wait that ran to it
// lie far enough apart in real time for a busy machine or an emulated
// processor, while the limits themselves stay the bus master's own.
#ifndef VORLIX_TESTS_SLOW_CLOCK_H
#define VORLIX_TESTS_SLOW_CLOCK_H

#include <time.h>

#include <atomic>
#include <cstdint>

#include "onewire/clock.h"

constexpr int SLOW_CLOCK_FACTOR = 10;

inline std::atomic<int64_t> slow_clock_from_ns{0};

inline int64_t clock_ns(const struct timespec &t)
{
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The monotonic clock as it was when the slowing began, then running slower
// from there; the others as they are.
inline int slow_clock_read(clockid_t clock, struct timespec *now)
{
    const int result = clock_gettime(clock, now);
    if (result == 0 && clock == CLOCK_MONOTONIC) {
        const int64_t from = slow_clock_from_ns;
        const int64_t slowed = from + (clock_ns(*now) - from) / SLOW_CLOCK_FACTOR;
        now->tv_sec = static_cast<time_t>(slowed / 1000000000);
        now->tv_nsec = static_cast<long>(slowed % 1000000000);
    }
    return result;
}

// Slows the bus master's counter for its lifetime. On the way back the
// counter jumps ahead to real time, which a monotonic counter may.
class SlowBusClock {
public:
    SlowBusClock()
    {
        struct timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        slow_clock_from_ns = clock_ns(now);
        ow_clock_read_fn = slow_clock_read;
    }
    ~SlowBusClock() { ow_clock_read_fn = clock_gettime; }
    SlowBusClock(const SlowBusClock &) = delete;
    SlowBusClock &operator=(const SlowBusClock &) = delete;
};

#endif
