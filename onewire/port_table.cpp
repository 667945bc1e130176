#include "onewire/port_table.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <ctime>
#include <map>
#include <string>
#include <utility>

#include "onewire/clock.h"
#include "onewire/serial_flags.h"

// glibc before 2.37 fortifies ppoll for a 32-bit time_t only: with a 64-bit
// time_t (32-bit targets, see CMakeLists.txt) and _FORTIFY_SOURCE its wrapper
// hands the timespec to the 32-bit ppoll, which reads a zero timeout, so every
// wait would spin. There the call goes to the 64-bit entry point that
// <poll.h> itself names.
#if defined(__USE_TIME_BITS64) && __USE_FORTIFY_LEVEL > 0 && !__GLIBC_PREREQ(2, 37)
extern "C" int wait_poll(struct pollfd *fds, nfds_t count, const struct timespec *timeout,
                         const sigset_t *mask) __asm__("__ppoll64");
#else
static int wait_poll(struct pollfd *fds, nfds_t count, const struct timespec *timeout, const sigset_t *mask)
{
    return ppoll(fds, count, timeout, mask);
}
#endif

namespace {

// The node a descriptor is open on, whatever name led there: the lock
// (flock) is the node's.
using DeviceNode = std::pair<dev_t, ino_t>;

// An id in use. Its descriptor is -1 while the device is away: let go after
// a hang-up, with what it takes to open the device again.
struct Entry {
    bool open;
    int fd;
    std::string path;
    int baud;
    DeviceNode node;  // while fd is open
    OwEchoTiming echo_timing;
};

// A node whose lock this table holds, for every descriptor of its own on
// it: the lock keeps other programs off the bus, not the table's further
// ids. It is held on a duplicate of the descriptor that took it, so that
// it stays until the last descriptor on the node closes, whichever that is.
struct NodeLock {
    int holder;
    int users;
    // Whether this table set the device's low-latency flag: cleared when
    // the last descriptor goes, not while another one still drives the bus.
    bool low_latency;
};
std::map<DeviceNode, NodeLock> node_locks;

std::array<Entry, OW_STATIC_PORT_COUNT> static_ports{};
std::map<PortId, Entry> handles;
PortId next_handle = OW_FIRST_HANDLE;

bool is_static_id(PortId id)
{
    return id >= 0 && id < OW_STATIC_PORT_COUNT;
}

Entry *entry_of(PortId id)
{
    if (is_static_id(id))
        return static_ports[id].open ? &static_ports[id] : nullptr;
    auto it = handles.find(id);
    return it == handles.end() ? nullptr : &it->second;
}

// The descriptor of an open id whose device is there, -1 otherwise.
int lookup(PortId id)
{
    const Entry *entry = entry_of(id);
    return entry == nullptr ? -1 : entry->fd;
}

// Closes the entry's descriptor, if it has one. The last one on its node
// takes the lock along, and first clears the low-latency flag: otherwise it
// would stay on until the adapter is unplugged.
void release(Entry &entry)
{
    if (entry.fd < 0)
        return;
    const auto lock = node_locks.find(entry.node);
    if (lock != node_locks.end() && --lock->second.users == 0) {
        if (lock->second.low_latency)
            ow_serial_low_latency_off(entry.fd);
        close(lock->second.holder);
        node_locks.erase(lock);
    }
    close(entry.fd);
    entry.fd = -1;
}

// A device that has gone (unplugged, reset on its bus) is let go at once:
// while its descriptor stays open, the kernel keeps the name and gives the
// returning device another one.
void let_go(PortId id)
{
    Entry *entry = entry_of(id);
    if (entry != nullptr)
        release(*entry);
}

bool device_gone(int error)
{
    return error == EIO || error == ENODEV;
}

int64_t monotonic_ns()
{
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

PortId allocate_handle()
{
    while (handles.count(next_handle) != 0)
        next_handle = next_handle == INT_MAX ? OW_FIRST_HANDLE : next_handle + 1;
    const PortId handle = next_handle;
    next_handle = next_handle == INT_MAX ? OW_FIRST_HANDLE : next_handle + 1;
    return handle;
}

void apply_line_settings(int fd, int baud)
{
    struct termios tio {};
    ow_raw_line_settings(&tio, baud, true);
    tcflush(fd, TCIFLUSH);
    tcsetattr(fd, TCSANOW, &tio);
}

// The lock of the node fd is open on, taken or joined: nullptr when another
// program holds it (errno EWOULDBLOCK) or it cannot be held.
NodeLock *lock_node(int fd, DeviceNode *node)
{
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return nullptr;
    *node = DeviceNode{st.st_dev, st.st_ino};
    const auto held = node_locks.find(*node);
    if (held != node_locks.end()) {
        ++held->second.users;
        return &held->second;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0)
        return nullptr;
    const int holder = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (holder < 0)
        return nullptr;
    return &(node_locks[*node] = NodeLock{holder, 1, false});
}

// Opens the entry's device into its descriptor: whether open(2) succeeded
// and the lock is this table's.
bool open_device(Entry &entry)
{
    // Linux paths are byte strings; UTF-8 text passes through unchanged.
    entry.fd = open(entry.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    entry.echo_timing = OwEchoTiming{};
    if (entry.fd < 0)
        return false;
    // One master per bus: another program's would spoil the slots of this
    // one. Serial tools take the same lock.
    NodeLock *lock = lock_node(entry.fd, &entry.node);
    if (lock == nullptr) {
        const int error = errno;
        close(entry.fd);
        entry.fd = -1;
        errno = error;
        return false;
    }
    apply_line_settings(entry.fd, entry.baud);
    // Before the first slot: the idle slots of the open would each wait out
    // the adapter's whole latency otherwise.
    if (lock->users == 1)
        lock->low_latency = ow_serial_low_latency_on(entry.fd);
    return true;
}

}  // namespace

OwModemLineFn ow_pt_modem_line_fn = ow_pt_tiocm_set_line;
const volatile sig_atomic_t *ow_pt_stop_flag = nullptr;

bool ow_pt_tiocm_set_line(int fd, int line, bool on)
{
    int status = 0;
    if (ioctl(fd, TIOCMGET, &status) != 0)
        return false;
    if (on)
        status |= line;
    else
        status &= ~line;
    if (ioctl(fd, TIOCMSET, &status) != 0)
        return false;
    return true;
}

int ow_pt_open(const char *path, int baud, PortId id)
{
    if (path == nullptr)
        return 0;
    if (!is_static_id(id) && id != OW_ANY_PORT)
        return 0;
    ow_pt_close(id);
    Entry entry{true, -1, path, baud, {}, {}};
    if (!open_device(entry))
        return 0;
    if (is_static_id(id)) {
        static_ports[id] = entry;
        return entry.fd;
    }
    const PortId handle = allocate_handle();
    handles[handle] = entry;
    return handle;
}

bool ow_pt_reopen(PortId id)
{
    Entry *entry = entry_of(id);
    if (entry == nullptr || entry->fd >= 0)
        return false;
    return open_device(*entry);
}

bool ow_pt_is_away(PortId id)
{
    const Entry *entry = entry_of(id);
    return entry != nullptr && entry->fd < 0;
}

bool ow_pt_is_open(PortId id)
{
    return entry_of(id) != nullptr;
}

bool ow_pt_shares_device(PortId id)
{
    const Entry *entry = entry_of(id);
    if (entry == nullptr || entry->fd < 0)
        return false;
    const auto lock = node_locks.find(entry->node);
    return lock != node_locks.end() && lock->second.users > 1;
}

OwEchoTiming *ow_pt_echo_timing(PortId id)
{
    Entry *entry = entry_of(id);
    return entry == nullptr ? nullptr : &entry->echo_timing;
}

int ow_pt_descriptor(PortId id)
{
    const int fd = lookup(id);
    return fd < 0 ? 0 : fd;
}

int ow_pt_pending(PortId id)
{
    const int fd = lookup(id);
    if (fd < 0)
        return 0;
    int pending = 0;
    if (ioctl(fd, FIONREAD, &pending) != 0) {
        if (device_gone(errno))
            let_go(id);
        return 0;
    }
    return pending < 0 ? 0 : pending;
}

bool ow_pt_wait_input(PortId id, int64_t timeout_us)
{
    if (ow_pt_pending(id) > 0)
        return true;
    const int fd = lookup(id);
    const int64_t deadline_ns = monotonic_ns() + timeout_us * 1000;
    for (;;) {
        const int64_t left_ns = deadline_ns - monotonic_ns();
        if (left_ns <= 0)
            return false;
        if (fd < 0) {
            ow_sleep_us((left_ns + 999) / 1000);
            return false;
        }
        struct pollfd p {fd, POLLIN, 0};
        const struct timespec left {static_cast<time_t>(left_ns / 1000000000), static_cast<long>(left_ns % 1000000000)};
        const int ready = wait_poll(&p, 1, &left, nullptr);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0)
            return false;
        if (ready > 0 && ow_pt_pending(id) > 0)
            return true;
        if (ready > 0 && (p.revents & POLLHUP) != 0)
            let_go(id);
        // Hung up or in error: poll would report that again at once.
        ow_sleep_us((deadline_ns - monotonic_ns() + 999) / 1000);
        return ow_pt_pending(id) > 0;
    }
}

namespace {

// The sleeping thread's timer descriptor, -1 where the kernel has none.
struct SleepTimer {
    int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    SleepTimer() = default;
    SleepTimer(const SleepTimer &) = delete;
    SleepTimer &operator=(const SleepTimer &) = delete;
    ~SleepTimer()
    {
        if (fd >= 0)
            close(fd);
    }
};

}  // namespace

OwSleepEnd ow_pt_sleep_for_input(PortId id, int64_t timeout_us)
{
    thread_local SleepTimer timer;
    if (ow_pt_pending(id) > 0)
        return OW_SLEEP_INPUT_EARLY;
    const int fd = lookup(id);
    const auto plain_wait = [id](int64_t us) { return ow_pt_wait_input(id, us) ? OW_SLEEP_INPUT : OW_SLEEP_TIMED_OUT; };
    if (fd < 0 || timer.fd < 0 || timeout_us <= 0)
        return plain_wait(timeout_us);
    const int64_t deadline_ns = monotonic_ns() + timeout_us * 1000;
    struct itimerspec due {};
    due.it_value.tv_sec = static_cast<time_t>(deadline_ns / 1000000000);
    due.it_value.tv_nsec = static_cast<long>(deadline_ns % 1000000000);
    // Arming it again clears an expiry an earlier sleep left unread.
    if (timerfd_settime(timer.fd, TFD_TIMER_ABSTIME, &due, nullptr) != 0)
        return plain_wait(timeout_us);
    struct pollfd p[2] = {{fd, POLLIN, 0}, {timer.fd, POLLIN, 0}};
    // poll's own timeout only backs the timer up.
    const struct timespec backstop {static_cast<time_t>(timeout_us / 1000000 + 1), 0};
    while (wait_poll(p, 2, &backstop, nullptr) < 0 && errno == EINTR) {
        if (monotonic_ns() >= deadline_ns)
            break;
    }
    if (ow_pt_pending(id) > 0)
        return (p[1].revents & POLLIN) != 0 ? OW_SLEEP_INPUT : OW_SLEEP_INPUT_EARLY;
    // Hung up or in error: the plain wait lets the port go and keeps the time.
    const int64_t left_us = (deadline_ns - monotonic_ns()) / 1000;
    if ((p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && left_us > 0)
        return plain_wait(left_us);
    return OW_SLEEP_TIMED_OUT;
}

int ow_pt_read(PortId id, uint8_t *buffer, int count)
{
    const int fd = lookup(id);
    if (fd < 0 || buffer == nullptr || count <= 0)
        return 0;
    const ssize_t got = read(fd, buffer, static_cast<size_t>(count));
    if (got < 0 && device_gone(errno))
        let_go(id);
    return got > 0 ? static_cast<int>(got) : 0;
}

int ow_pt_write(PortId id, const uint8_t *data, int count)
{
    const int fd = lookup(id);
    if (fd < 0 || data == nullptr || count <= 0 || (ow_pt_stop_flag != nullptr && *ow_pt_stop_flag))
        return 0;
    const ssize_t put = write(fd, data, static_cast<size_t>(count));
    if (put < 0 && device_gone(errno))
        let_go(id);
    return put > 0 ? static_cast<int>(put) : 0;
}

bool ow_pt_set_modem_line(PortId id, int line, bool on)
{
    const int fd = lookup(id);
    if (fd < 0)
        return false;
    return ow_pt_modem_line_fn(fd, line, on);
}

void ow_pt_close(PortId id)
{
    if (!ow_pt_is_open(id))
        return;
    let_go(id);
    if (is_static_id(id))
        static_ports[id] = Entry{};
    else
        handles.erase(id);
}

void ow_pt_close_all()
{
    for (Entry &entry : static_ports) {
        if (entry.open)
            release(entry);
        entry = Entry{};
    }
    for (auto &[handle, entry] : handles)
        release(entry);
    handles.clear();
}
