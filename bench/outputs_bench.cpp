// The eight writes of a cycle through the output path that start-up
// chooses (the pigpio daemon when one takes connections, else the Pi's GPIO
// chip): the calling thread's CPU per cycle, median of the rounds.
//
//   outputs_bench [cycles per round] [rounds]
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/outputs/output_path.h"
#include "app/sensor_table.h"

namespace {

double thread_cpu_us()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e6 + now.tv_nsec / 1e3;
}

}  // namespace

int main(int argc, char **argv)
{
    const int cycles = argc > 1 ? std::atoi(argv[1]) : 200;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
    init_gpio();
    std::vector<double> per_cycle;
    for (int round = 0; round < rounds; ++round) {
        const double start = thread_cpu_us();
        for (int cycle = 0; cycle < cycles; ++cycle) {
            // Every output changes every cycle.
            const unsigned mask = cycle % 2 ? 0x55u : 0xAAu;
            if (drive_outputs(mask) != 0xFFu) {
                std::fprintf(stderr, "outputs_bench: a write failed in cycle %d\n", cycle);
                return 1;
            }
        }
        per_cycle.push_back((thread_cpu_us() - start) / cycles);
    }
    close_gpio();
    std::sort(per_cycle.begin(), per_cycle.end());
    std::printf("%.1f\n", per_cycle[per_cycle.size() / 2]);
    return 0;
}
