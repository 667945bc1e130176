// Wall time of one call, for the tests of the bus waits and timeouts.
#ifndef VORLIX_TESTS_ELAPSED_H
#define VORLIX_TESTS_ELAPSED_H

#include <chrono>

template <typename F>
long elapsed_ms(F &&f)
{
    const auto start = std::chrono::steady_clock::now();
    f();
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

#endif
