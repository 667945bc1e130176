#include "onewire/clock.h"

#include <sys/time.h>

#include <cerrno>
#include <ctime>

namespace {

struct timeval wall_now()
{
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    return tv;
}

time_t base_seconds()
{
    static const time_t base = wall_now().tv_sec;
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
    const time_t base = base_seconds();
    const struct timeval now = wall_now();
    return (static_cast<int64_t>(now.tv_sec) - base) * 1000 + now.tv_usec / 1000;
}

int64_t ow_clock_us()
{
    const time_t base = base_seconds();
    const struct timeval now = wall_now();
    return (static_cast<int64_t>(now.tv_sec) - base) * 1000000 + now.tv_usec;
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
