// Bus work of the bus master against the simulated bus in wire timing: one
// enumeration of N devices and one measurement cycle's traffic for N
// sensors, each next to the pure wire time of the same traffic; and single
// read slots, each timed on its own, whose median is what one exchange
// costs without the rare long ones a loaded machine puts into the totals.
//
//   owbench [--repeat R] [--latency-us N] [--sizes 1,8,20]
#include <fcntl.h>
#include <sys/resource.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "onewire/onewire.h"
#include "tools/owsim/bus_sim.h"

namespace {

// Wire times at 8N1: a frame is 10 bit times.
constexpr double RESET_MS = 10.0 / 9.6;
constexpr double SLOT_MS = 10.0 / 115.2;
// A pass sends 8 command bits, then uses three slots for each of the 64 ROM bits: two reads and
// one write. That makes 200 slots, 17.36 ms, plus 1.04 ms for the reset.
constexpr double SEARCH_PASS_MS = RESET_MS + (8 + 64 * 3) * SLOT_MS;         // 18.40
// Match command, 64 ROM bits, read command and 9 scratchpad bytes: 152 slots, 13.19 ms, plus the
// reset.
constexpr double SENSOR_READ_MS = RESET_MS + (8 + 64 + 8 + 72) * SLOT_MS;    // 14.24
constexpr double SKIP_CONVERT_MS = RESET_MS + (8 + 8) * SLOT_MS;             // 2.43
// With the default of 7 repeats the slot median rests on 700 samples, the other two on 7 each.
constexpr int SLOTS_PER_REPEAT = 100;

double seconds_of(const struct timespec &ts)
{
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double clock_ms(clockid_t clock)
{
    struct timespec ts;
    clock_gettime(clock, &ts);
    return seconds_of(ts) * 1e3;
}

// User and system time of every thread in the process together; measure subtracts the calling
// thread's share.
double process_cpu_ms()
{
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return (double(usage.ru_utime.tv_sec) + double(usage.ru_stime.tv_sec)) * 1e3 +
           (double(usage.ru_utime.tv_usec) + double(usage.ru_stime.tv_usec)) / 1e3;
}

// Takes a copy, so sorting leaves the caller's samples in order. The list must not be empty, since
// n / 2 - 1 would wrap around. An even count averages the middle pair: 1, 2, 3, 10 gives 2.5.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Sample {
    double wall_ms;
    double master_cpu_ms;  // the calling thread
    double sim_cpu_ms;     // the rest of the process: the simulator's bus thread
    bool ok;
};

// Runs work once on the calling thread and returns the differences of three clocks. work must
// return whether it succeeded; a failed run is still timed.
template <typename Work>
Sample measure(Work work)
{
    const double wall = clock_ms(CLOCK_MONOTONIC);
    const double thread = clock_ms(CLOCK_THREAD_CPUTIME_ID);
    const double process = process_cpu_ms();
    const bool ok = work();
    Sample s;
    s.wall_ms = clock_ms(CLOCK_MONOTONIC) - wall;
    s.master_cpu_ms = clock_ms(CLOCK_THREAD_CPUTIME_ID) - thread;
    // Whatever the process used beyond the calling thread is charged to the simulator, so any
    // further thread running meanwhile would be counted here as well.
    s.sim_cpu_ms = process_cpu_ms() - process - s.master_cpu_ms;
    s.ok = ok;
    return s;
}

struct Row {
    std::string what;
    int n;
    double wire_ms;
    std::vector<Sample> samples;
};

// Each column's median is taken on its own, so the three figures of a line may come from different
// samples. One failed sample marks the line FAILED, and its times still count in the medians.
void print_row(const Row &row)
{
    std::vector<double> wall;
    std::vector<double> master;
    std::vector<double> sim;
    int failed = 0;
    for (const Sample &s : row.samples) {
        wall.push_back(s.wall_ms);
        master.push_back(s.master_cpu_ms);
        sim.push_back(s.sim_cpu_ms);
        failed += s.ok ? 0 : 1;
    }
    const double m = median(wall);
    std::printf("%-12s %3d %10.3f %10.3f %7.3fx %10.3f %10.3f %s\n", row.what.c_str(), row.n, row.wire_ms, m,
                m / row.wire_ms, median(master), median(sim), failed ? "FAILED" : "");
}

// Starts from a fixed value, so every run gets the same ROMs, and a longer list begins with the
// shorter one.
std::vector<SimRom> make_roms(int n)
{
    std::vector<SimRom> roms;
    uint64_t serial = 0x0316006A4C01;
    for (int i = 0; i < n; ++i) {
        // Relies on unsigned arithmetic wrapping at 64 bits.
        serial = serial * 6364136223846793005ULL + 1442695040888963407ULL;
        // Uses the upper 48 bits, because the low bits of such a generator repeat after short
        // periods.
        roms.push_back(sim_rom(0x28, (serial >> 16) & 0xFFFFFFFFFFFFULL));
    }
    return roms;
}

bool enumerate(int expected)
{
    uint8_t rom[OW_ROM_SIZE];
    int found = 0;
    ow_search_reset();
    while (ow_search_next(rom, OW_DEFAULT_PORT))
        ++found;
    // The count alone is not enough: the search must also have ended with OW_ERR_NO_DATA, so a run
    // that stopped for another reason fails even if it found the expected number.
    return found == expected && ow_last_error() == OW_ERR_NO_DATA;
}

// The bit read is discarded; the time of the exchange and its error state are what count.
bool read_slot()
{
    ow_read_bit(ow_resolve_port(OW_DEFAULT_PORT), OW_SLOT_FLUSH | OW_SLOT_SEND | OW_SLOT_WAIT);
    return ow_last_error() == OW_OK;
}

// Reads the values of the previous conversion and then starts the next one on all sensors at once.
// After the first failure ok short-circuits the remaining bus calls, so a failed cycle is shorter
// than a good one.
bool cycle(const std::vector<SimRom> &roms)
{
    bool ok = true;
    for (const SimRom &rom : roms) {
        uint8_t pad[DS18_SCRATCHPAD_SIZE];
        float celsius = 0.0f;
        ok = ok && ow_match_rom(rom.data(), OW_DEFAULT_PORT) && ds18_read_scratchpad(pad, OW_DEFAULT_PORT) &&
             ds18_decode_temperature(rom[0], pad, &celsius) == OW_OK;
    }
    return ok && ow_skip_rom(OW_DEFAULT_PORT) && ds18_convert(0, OW_DEFAULT_PORT);
}

// The simulator alone, from a raw open of its slave side: how long an echo
// takes against its time on the wire.
void print_echo_accuracy(const std::string &path, int repeat)
{
    // Non-blocking, so that the loop below spins on read and no wake-up from a sleep is added to
    // the echo time.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return;
    struct Case {
        const char *what;
        speed_t speed;
        int bytes;
        double wire_ms;
    };
    const Case cases[] = {{"reset", B9600, 1, RESET_MS},
                          {"slot", B115200, 1, SLOT_MS},
                          {"block 8", B115200, 8, 8 * SLOT_MS},
                          {"block 72", B115200, 72, 72 * SLOT_MS}};
    std::printf("echo timing of the simulator alone (median of %d)\n", repeat * 20);
    std::printf("%-12s %10s %10s %8s\n", "exchange", "wire ms", "echo ms", "ratio");
    for (const Case &c : cases) {
        struct termios tio {};
        tcgetattr(fd, &tio);
        cfmakeraw(&tio);
        cfsetispeed(&tio, c.speed);
        cfsetospeed(&tio, c.speed);
        tcsetattr(fd, TCSANOW, &tio);
        std::vector<double> took;
        // At 9600 baud 0xF0 holds the line low long enough for a reset pulse; at 115200 0xFF is
        // low for the start bit alone, which makes a read slot.
        const std::vector<uint8_t> out(size_t(c.bytes), c.speed == B9600 ? 0xF0 : 0xFF);
        for (int i = 0; i < repeat * 20; ++i) {
            const double start = clock_ms(CLOCK_MONOTONIC);
            if (write(fd, out.data(), out.size()) != ssize_t(out.size()))
                break;
            int got = 0;
            uint8_t buffer[128];
            // The echo may arrive in pieces, so the bytes are added up. The longest case needs
            // about 6.25 ms on the wire; after 100 ms the wait ends and that time is recorded as
            // the sample.
            while (got < c.bytes && clock_ms(CLOCK_MONOTONIC) - start < 100) {
                const ssize_t n = read(fd, buffer, sizeof buffer);
                if (n > 0)
                    got += int(n);
            }
            took.push_back(clock_ms(CLOCK_MONOTONIC) - start);
        }
        if (!took.empty()) {
            const double m = median(took);
            std::printf("%-12s %10.4f %10.4f %7.3fx\n", c.what, c.wire_ms, m, m / c.wire_ms);
        }
    }
    close(fd);
}

}  // namespace

int main(int argc, char **argv)
{
    int repeat = 7;
    int latency_us = 0;
    std::vector<int> sizes = {1, 8, 20};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option given last without its value fails this test, falls through to the usage text
        // and exits with 2.
        if (arg == "--repeat" && i + 1 < argc) {
            // Text that is not a number reads as 0 and is raised to 1, so each row has at least
            // one sample for median.
            repeat = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--latency-us" && i + 1 < argc) {
            latency_us = std::max(0, std::atoi(argv[++i]));
        } else if (arg == "--sizes" && i + 1 < argc) {
            sizes.clear();
            // strtok writes into the argument itself and skips empty parts: "1,,8" gives 1 and 8.
            for (char *part = std::strtok(argv[++i], ","); part; part = std::strtok(nullptr, ","))
                sizes.push_back(std::max(1, std::atoi(part)));
        } else {
            std::fprintf(stderr, "usage: owbench [--repeat R] [--latency-us N] [--sizes 1,8,20]\n");
            return 2;
        }
    }

    ow_init();
    bool all_ok = true;
    std::vector<Row> rows;
    for (int n : sizes) {
        // Each size gets a fresh simulator, which lives until the end of this loop pass.
        BusSim sim(SimTiming::WIRE, latency_us);
        const std::vector<SimRom> roms = make_roms(n);
        for (size_t i = 0; i < roms.size(); ++i)
            sim.add_ds18b20(roms[i], 20.0 + double(i) / 4);
        // Without a conversion time the reads of the next cycle can follow directly, and the
        // measurement holds bus traffic alone.
        sim.set_conversion_ms(0);
        if (!sim.start()) {
            std::fprintf(stderr, "owbench: the simulator does not start\n");
            return 1;
        }
        std::printf("N=%d: pty round trip taken off each exchange %.1f us, adapter latency %d us\n", n,
                    sim.pty_round_trip_us(), latency_us);
        // With an adapter latency the echoes would only show the latency, slowly.
        if (latency_us == 0)
            print_echo_accuracy(sim.path(), repeat);
        if (!ow_open_port(sim.path().c_str(), OW_DEFAULT_PORT)) {
            std::fprintf(stderr, "owbench: cannot open %s\n", sim.path().c_str());
            return 1;
        }
        // For 8 sensors the wire times are 8 * 18.40 = 147.2 ms here and 8 * 14.24 + 2.43 = 116.3
        // ms for the cycle.
        Row search{"enumeration", n, n * SEARCH_PASS_MS, {}};
        Row measure_cycle{"cycle", n, n * SENSOR_READ_MS + SKIP_CONVERT_MS, {}};
        Row slot{"one_slot", n, SLOT_MS, {}};
        // One cycle first, so that the sensors hold converted values.
        cycle(roms);
        // The three kinds of work alternate within each repeat, so a change in machine load during
        // the run spreads over all three rows.
        for (int r = 0; r < repeat; ++r) {
            search.samples.push_back(measure([n] { return enumerate(n); }));
            measure_cycle.samples.push_back(measure([&roms] { return cycle(roms); }));
            for (int i = 0; i < SLOTS_PER_REPEAT; ++i)
                slot.samples.push_back(measure(read_slot));
        }
        for (const Row *row : {&search, &measure_cycle, &slot}) {
            for (const Sample &s : row->samples)
                all_ok = all_ok && s.ok;
        }
        rows.push_back(search);
        rows.push_back(measure_cycle);
        rows.push_back(slot);
        // Closes the port while the simulator behind it still exists, and frees the default port
        // for the next size.
        ow_close_port(OW_DEFAULT_PORT);
    }

    std::printf("\nbus master against the simulator, wire timing (median of %d; cpu in ms)\n", repeat);
    std::printf("%-12s %3s %10s %10s %8s %10s %10s\n", "work", "N", "wire ms", "took ms", "ratio", "master cpu",
                "sim cpu");
    for (const Row &row : rows)
        print_row(row);
    // A single failed sample of any size makes the exit status 1, though the whole table is
    // printed first.
    return all_ok ? 0 : 1;
}
