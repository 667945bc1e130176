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

}  // namespace

int64_t ow_clock_ms()
{
    static const time_t base_seconds = wall_now().tv_sec;
    const struct timeval now = wall_now();
    return (static_cast<int64_t>(now.tv_sec) - base_seconds) * 1000 + now.tv_usec / 1000;
}

void ow_sleep_ms(int ms)
{
    if (ms <= 0)
        return;
    struct timespec left {};
    left.tv_sec = ms / 1000;
    left.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    // A signal must not cut a wait short.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}
