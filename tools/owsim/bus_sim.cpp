#include "tools/owsim/bus_sim.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "tools/owsim/bus_model.h"

namespace {

// Bytes at a lower speed than this are reset pulses, the rest time slots.
constexpr int SLOT_BAUD_MIN = 57600;
constexpr int BITS_PER_FRAME = 10;  // 8N1
// Closer than this to an echo's deadline the thread waits for the deadline
// itself instead of polling for input.
constexpr int64_t SLEEP_TO_DEADLINE_NS = 2000000;
// How long the thread keeps polling without sleeping after the last byte
// in WIRE timing: longer than the bus master's pauses within a transaction.
constexpr int64_t SPIN_AFTER_ACTIVITY_NS = 3000000;
// A sleep ends some 10 us late, so the last stretch to an echo is spun.
constexpr int64_t SPIN_BEFORE_DEADLINE_NS = 60000;
constexpr int CALIBRATION_ROUNDS = 256;
// A round trip measured while the machine was busy can be longer than the
// ones that follow; taking off at most a quarter of a time slot bounds how
// early an echo can come then.
constexpr int64_t ROUND_TRIP_CAP_NS = int64_t(BITS_PER_FRAME) * 1000000000 / 115200 / 4;
constexpr int64_t CALIBRATION_GIVE_UP_NS = 50000000;

int64_t now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int baud_of(speed_t speed)
{
    switch (speed) {
    case B1200: return 1200;
    case B2400: return 2400;
    case B4800: return 4800;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    case B230400: return 230400;
    case B460800: return 460800;
    case B921600: return 921600;
    default: return 9600;
    }
}

void sleep_until(int64_t deadline_ns)
{
    struct timespec due;
    due.tv_sec = deadline_ns / 1000000000;
    due.tv_nsec = deadline_ns % 1000000000;
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
}

// Spins on a nonblocking descriptor until one byte comes or time runs out.
bool spin_read_one(int fd, int64_t give_up_ns)
{
    uint8_t byte;
    while (now_ns() < give_up_ns) {
        if (read(fd, &byte, 1) == 1)
            return true;
        if (errno != EAGAIN && errno != EINTR)
            return false;
    }
    return false;
}

// The time the pty itself takes to carry one byte to the master side and
// one back: the median of a few round trips. The wire timing takes it off
// every exchange so that the bus master sees each echo after its time on
// the wire and not the pty's delay on top.
int64_t measure_pty_round_trip(int master, const char *slave_path)
{
    const int probe = open(slave_path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (probe < 0)
        return 0;
    std::vector<int64_t> took;
    const uint8_t byte = 0xFF;
    for (int round = 0; round < CALIBRATION_ROUNDS; ++round) {
        const int64_t start = now_ns();
        if (write(probe, &byte, 1) != 1 || !spin_read_one(master, start + CALIBRATION_GIVE_UP_NS))
            break;
        if (write(master, &byte, 1) != 1 || !spin_read_one(probe, start + CALIBRATION_GIVE_UP_NS))
            break;
        took.push_back(now_ns() - start);
    }
    tcflush(probe, TCIOFLUSH);
    close(probe);
    if (took.empty())
        return 0;
    std::nth_element(took.begin(), took.begin() + took.size() / 2, took.end());
    return std::min(took[took.size() / 2], ROUND_TRIP_CAP_NS);
}

struct PendingEcho {
    int64_t due_ns;
    std::vector<uint8_t> bytes;
};

}  // namespace

struct BusSim::Impl {
    SimTiming timing;
    int64_t latency_ns;
    int64_t pty_round_trip_ns = 0;

    mutable std::mutex mutex;
    BusModel bus;
    int drop_count = 0;
    int extra_count = 0;
    int late_ms = 0;
    int late_count = 0;
    bool mute = false;
    bool shorted = false;
    int drop_period = 0;
    int slots_since_drop = 0;
    std::deque<std::vector<uint8_t>> script;
    std::atomic<bool> vanish_requested{false};
    bool is_vanished = false;
    std::condition_variable vanish_done;

    int master = -1;
    int hold = -1;  // keeps the slave side alive while the bus master has it closed; never read
    int wake = -1;
    std::string path;
    std::thread thread;
    std::atomic<bool> running{false};

    // Owned by the bus thread.
    std::deque<PendingEcho> echoes;
    int64_t line_free_ns = 0;

    Impl(SimTiming t, int latency_us) : timing(t), latency_ns(int64_t(latency_us) * 1000) {}

    void close_pty()
    {
        if (master >= 0)
            close(master);
        if (hold >= 0)
            close(hold);
        master = -1;
        hold = -1;
    }

    void poke() const
    {
        const uint64_t one = 1;
        if (wake >= 0 && write(wake, &one, sizeof one) < 0)
            return;
    }

    void send_due(int64_t now)
    {
        while (!echoes.empty() && echoes.front().due_ns <= now) {
            const std::vector<uint8_t> &bytes = echoes.front().bytes;
            // A full buffer means nobody reads the slave side: the echo is lost as on a real line.
            if (!bytes.empty() && master >= 0 && write(master, bytes.data(), bytes.size()) < 0 && errno == EINTR)
                continue;
            echoes.pop_front();
        }
    }

    // Takes in one burst of bytes that arrived together at the given speed.
    void take(const uint8_t *data, size_t count, speed_t speed, int64_t arrival)
    {
        const int baud = baud_of(speed);
        const bool reset_speed = baud < SLOT_BAUD_MIN;
        const int64_t frame_ns = timing == SimTiming::WIRE ? int64_t(BITS_PER_FRAME) * 1000000000 / baud : 0;
        std::lock_guard<std::mutex> lock(mutex);
        for (size_t i = 0; i < count; ++i) {
            if (mute)
                continue;
            // A burst that finds the line idle is a new exchange: it left the bus
            // master one pty delay before it came here, and the adapter latency
            // comes once.
            int64_t start = line_free_ns;
            if (arrival >= line_free_ns)
                start = arrival - (frame_ns > 0 ? pty_round_trip_ns : 0) + latency_ns;
            line_free_ns = start + frame_ns;
            int64_t due = std::max(line_free_ns, arrival);
            if (!echoes.empty() && echoes.back().due_ns > due)
                due = echoes.back().due_ns;

            if (!script.empty()) {
                if (reset_speed)
                    ++bus.counters.resets;
                else
                    ++bus.counters.slots;
                echoes.push_back(PendingEcho{due, script.front()});
                script.pop_front();
                continue;
            }
            uint8_t echo = 0x00;
            if (!shorted)
                echo = reset_speed ? bus_reset_pulse(bus, data[i], arrival) : bus_time_slot(bus, data[i], arrival);
            else if (reset_speed)
                ++bus.counters.resets;
            else
                ++bus.counters.slots;
            if (!reset_speed && drop_period > 0 && ++slots_since_drop >= drop_period) {
                slots_since_drop = 0;
                continue;
            }
            if (drop_count > 0) {
                --drop_count;
                continue;
            }
            PendingEcho pending{due, {echo}};
            if (extra_count > 0) {
                pending.bytes.insert(pending.bytes.end(), size_t(extra_count), 0xFF);
                extra_count = 0;
            }
            if (late_count > 0) {
                pending.due_ns += int64_t(late_ms) * 1000000;
                --late_count;
            }
            if (!echoes.empty() && echoes.back().due_ns == pending.due_ns)
                echoes.back().bytes.insert(echoes.back().bytes.end(), pending.bytes.begin(), pending.bytes.end());
            else
                echoes.push_back(std::move(pending));
        }
    }

    // Closes the port on behalf of vanish(); the caller holds the lock.
    void disappear()
    {
        close_pty();
        echoes.clear();
        vanish_requested = false;
        is_vanished = true;
        vanish_done.notify_all();
    }

    // Reads what is pending now; false when nothing came.
    bool take_input(uint8_t *buffer, size_t size)
    {
        const int64_t arrival = now_ns();
        const ssize_t n = read(master, buffer, size);
        if (n <= 0)
            return false;
        struct termios tio {};
        tcgetattr(master, &tio);
        take(buffer, size_t(n), cfgetospeed(&tio), arrival);
        send_due(now_ns());
        return true;
    }

    // Sleeps until input, a wakeup or the timeout (-1: none).
    void wait_for_input(int timeout_ms, uint8_t *buffer, size_t size)
    {
        struct pollfd fds[2] = {{wake, POLLIN, 0}, {master, POLLIN, 0}};
        const int nfds = master >= 0 ? 2 : 1;
        if (poll(fds, nfds, timeout_ms) <= 0)
            return;
        if (fds[0].revents & POLLIN) {
            uint64_t value;
            if (read(wake, &value, sizeof value) < 0 && errno != EAGAIN)
                return;
        }
        if (nfds == 2 && (fds[1].revents & POLLIN))
            take_input(buffer, size);
    }

    // In WIRE timing the thread stays awake while the bus is busy: waking
    // from poll and from a sleep would each put some 10 us on every echo,
    // more than a tenth of a time slot.
    void run()
    {
        prctl(PR_SET_TIMERSLACK, 1UL);
        const bool spin = timing == SimTiming::WIRE;
        uint8_t buffer[4096];
        int64_t busy_until = 0;
        while (running) {
            if (vanish_requested) {
                std::lock_guard<std::mutex> lock(mutex);
                disappear();
            }
            int64_t now = now_ns();
            send_due(now);
            const bool pending = !echoes.empty();
            const int64_t wait = pending ? echoes.front().due_ns - now : 0;
            if (spin && master >= 0 && ((pending && wait <= SLEEP_TO_DEADLINE_NS) || now < busy_until)) {
                if (take_input(buffer, sizeof buffer)) {
                    busy_until = now_ns() + SPIN_AFTER_ACTIVITY_NS;
                } else if (pending && wait <= SLEEP_TO_DEADLINE_NS) {
                    busy_until = now + SPIN_AFTER_ACTIVITY_NS;
                    // Within an exchange the master only waits: sleep most of the way.
                    if (wait > SPIN_BEFORE_DEADLINE_NS)
                        sleep_until(echoes.front().due_ns - SPIN_BEFORE_DEADLINE_NS);
                }
                continue;
            }
            if (pending && wait <= SLEEP_TO_DEADLINE_NS) {
                sleep_until(echoes.front().due_ns);
                continue;
            }
            const int timeout_ms = pending ? int((wait - SLEEP_TO_DEADLINE_NS) / 1000000) + 1 : -1;
            wait_for_input(timeout_ms, buffer, sizeof buffer);
            busy_until = now_ns() + SPIN_AFTER_ACTIVITY_NS;
        }
    }
};

namespace {

SimDevice *find_device(BusModel &bus, const SimRom &rom)
{
    for (SimDevice &device : bus.devices) {
        if (device.rom == rom)
            return &device;
    }
    return nullptr;
}

}  // namespace

BusSim::BusSim(SimTiming timing, int adapter_latency_us) : impl_(std::make_unique<Impl>(timing, adapter_latency_us))
{
}

BusSim::~BusSim()
{
    stop();
}

bool BusSim::start()
{
    Impl &s = *impl_;
    if (s.running)
        return true;
    s.close_pty();
    s.is_vanished = false;
    s.master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (s.master < 0)
        return false;
    char name[128];
    if (grantpt(s.master) != 0 || unlockpt(s.master) != 0 || ptsname_r(s.master, name, sizeof name) != 0) {
        s.close_pty();
        return false;
    }
    s.path = name;
    // Raw from the start, so that nothing the master writes before it sets
    // its own line settings is echoed or translated by the line discipline.
    s.hold = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
    struct termios tio {};
    if (s.hold < 0 || tcgetattr(s.hold, &tio) != 0) {
        s.close_pty();
        return false;
    }
    cfmakeraw(&tio);
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    if (tcsetattr(s.hold, TCSANOW, &tio) != 0) {
        s.close_pty();
        return false;
    }
    if (s.wake < 0)
        s.wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (s.wake < 0) {
        s.close_pty();
        return false;
    }
    s.pty_round_trip_ns = s.timing == SimTiming::WIRE ? measure_pty_round_trip(s.master, name) : 0;
    s.echoes.clear();
    s.line_free_ns = 0;
    s.running = true;
    s.thread = std::thread([&s] { s.run(); });
    return true;
}

void BusSim::stop()
{
    Impl &s = *impl_;
    if (s.running) {
        s.running = false;
        s.poke();
        s.thread.join();
    }
    s.close_pty();
    if (s.wake >= 0)
        close(s.wake);
    s.wake = -1;
}

const std::string &BusSim::path() const
{
    return impl_->path;
}

double BusSim::pty_round_trip_us() const
{
    return double(impl_->pty_round_trip_ns) / 1000.0;
}

namespace {

void add(BusSim::Impl &s, const SimRom &rom, SimKind kind, SimModel model, double celsius)
{
    std::lock_guard<std::mutex> lock(s.mutex);
    s.bus.devices.push_back(sim_make_device(rom, kind, model, celsius, now_ns()));
}

struct ModelName {
    SimModel model;
    const char *name;
};

constexpr ModelName MODEL_NAMES[] = {
    {SimModel::GENUINE, "A"}, {SimModel::B, "B"}, {SimModel::C, "C"}, {SimModel::D1, "D1"}, {SimModel::D2, "D2"},
};

}  // namespace

bool sim_parse_model(const std::string &text, SimModel *model)
{
    std::string upper;
    for (char c : text)
        upper += char(std::toupper(static_cast<unsigned char>(c)));
    if (upper == "GENUINE")
        upper = "A";
    for (const ModelName &entry : MODEL_NAMES) {
        if (upper == entry.name) {
            *model = entry.model;
            return true;
        }
    }
    return false;
}

const char *sim_model_name(SimModel model)
{
    for (const ModelName &entry : MODEL_NAMES) {
        if (entry.model == model)
            return entry.name;
    }
    return "?";
}

BusSim &BusSim::add_ds18b20(const SimRom &rom, double celsius, SimModel model)
{
    add(*impl_, rom, SimKind::DS18B20, model, celsius);
    return *this;
}

BusSim &BusSim::add_ds18s20(const SimRom &rom, double celsius)
{
    add(*impl_, rom, SimKind::DS18S20, SimModel::GENUINE, celsius);
    return *this;
}

BusSim &BusSim::add_device(const SimRom &rom)
{
    add(*impl_, rom, SimKind::OTHER, SimModel::GENUINE, 0.0);
    return *this;
}

void BusSim::set_raw_temperature(const SimRom &rom, uint8_t low, uint8_t high)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (SimDevice *device = find_device(impl_->bus, rom)) {
        device->raw_fixed = true;
        device->raw_low = low;
        device->raw_high = high;
    }
}

void BusSim::set_temperature(const SimRom &rom, double celsius)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (SimDevice *device = find_device(impl_->bus, rom)) {
        device->raw_fixed = false;
        device->base_celsius = celsius;
        device->base_ns = now_ns();
    }
}

void BusSim::set_drift(const SimRom &rom, double celsius_per_second)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (SimDevice *device = find_device(impl_->bus, rom)) {
        const int64_t now = now_ns();
        device->base_celsius = sim_device_celsius(*device, now);
        device->base_ns = now;
        device->drift_per_second = celsius_per_second;
    }
}

void BusSim::set_conversion_ms(int ms)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->bus.conversion_ms = ms < 0 ? -1 : ms;
}

void BusSim::set_parasite(const SimRom &rom, bool parasite)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (SimDevice *device = find_device(impl_->bus, rom))
        device->parasite = parasite;
}

bool BusSim::has_device(const SimRom &rom) const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return find_device(impl_->bus, rom) != nullptr;
}

void BusSim::unplug(const SimRom &rom)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (SimDevice *device = find_device(impl_->bus, rom))
        bus_set_plugged(*device, false, now_ns());
}

void BusSim::plug(const SimRom &rom)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (SimDevice *device = find_device(impl_->bus, rom))
        bus_set_plugged(*device, true, now_ns());
}

void BusSim::corrupt_crc(const SimRom &rom, int reads)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (SimDevice *device = find_device(impl_->bus, rom))
        device->corrupt_reads = reads;
}

void BusSim::hold_line_low(const SimRom &rom, int reads)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (SimDevice *device = find_device(impl_->bus, rom))
        device->held_low_reads = reads;
}

void BusSim::drop_echoes(int count)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->drop_count = count;
}

void BusSim::extra_echoes(int count)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->extra_count = count;
}

void BusSim::delay_echoes(int ms, int count)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->late_ms = ms;
    impl_->late_count = count;
}

void BusSim::set_mute(bool mute)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->mute = mute;
}

void BusSim::set_short(bool shorted)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->shorted = shorted;
}

void BusSim::drop_every(int period)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->drop_period = period < 0 ? 0 : period;
    impl_->slots_since_drop = 0;
}

void BusSim::vanish()
{
    Impl &s = *impl_;
    std::unique_lock<std::mutex> lock(s.mutex);
    if (s.is_vanished)
        return;
    if (!s.running) {
        s.disappear();
        return;
    }
    s.vanish_requested = true;
    s.poke();
    s.vanish_done.wait(lock, [&s] { return s.is_vanished; });
}

bool BusSim::vanished() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->is_vanished;
}

void BusSim::script_echoes(const std::vector<std::vector<uint8_t>> &chunks)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->script.assign(chunks.begin(), chunks.end());
}

SimCounters BusSim::counters() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->bus.counters;
}

void BusSim::reset_counters()
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->bus.counters = SimCounters{};
}
