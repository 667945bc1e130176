#include "onewire/port_table.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <ctime>
#include <map>
#include <set>

#include "onewire/clock.h"
#include "onewire/serial_flags.h"

namespace {

struct StaticEntry {
    bool open;
    int fd;
};

std::array<StaticEntry, OW_STATIC_PORT_COUNT> static_ports{};
std::map<PortId, int> handles;
PortId next_handle = OW_FIRST_HANDLE;
// Descriptors whose low-latency flag this table set.
std::set<int> low_latency_fds;

bool is_static_id(PortId id)
{
    return id >= 0 && id < OW_STATIC_PORT_COUNT;
}

// The descriptor of an open id, -1 otherwise.
int lookup(PortId id)
{
    if (is_static_id(id))
        return static_ports[id].open ? static_ports[id].fd : -1;
    auto it = handles.find(id);
    return it == handles.end() ? -1 : it->second;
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

// The low-latency flag goes back to clear first: otherwise it would stay
// on until the adapter is unplugged.
void close_descriptor(int fd)
{
    if (low_latency_fds.erase(fd) != 0)
        ow_serial_low_latency_off(fd);
    close(fd);
}

}  // namespace

OwModemLineFn ow_pt_modem_line_fn = ow_pt_tiocm_set_line;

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
    // Linux paths are byte strings; UTF-8 text passes through unchanged.
    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return 0;
    apply_line_settings(fd, baud);
    // Before the first slot: the idle slots of the open would each wait out
    // the adapter's whole latency otherwise. A descriptor number closed
    // elsewhere may come back here; only this open's outcome counts.
    if (ow_serial_low_latency_on(fd))
        low_latency_fds.insert(fd);
    else
        low_latency_fds.erase(fd);
    if (is_static_id(id)) {
        static_ports[id] = StaticEntry{true, fd};
        return fd;
    }
    const PortId handle = allocate_handle();
    handles[handle] = fd;
    return handle;
}

bool ow_pt_is_open(PortId id)
{
    return lookup(id) >= 0;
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
    if (ioctl(fd, FIONREAD, &pending) != 0 || pending < 0)
        return 0;
    return pending;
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
        const int ready = ppoll(&p, 1, &left, nullptr);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0)
            return false;
        if (ready > 0 && ow_pt_pending(id) > 0)
            return true;
        // Hung up or in error: poll would report that again at once.
        ow_sleep_us((deadline_ns - monotonic_ns() + 999) / 1000);
        return ow_pt_pending(id) > 0;
    }
}

int ow_pt_read(PortId id, uint8_t *buffer, int count)
{
    const int fd = lookup(id);
    if (fd < 0 || buffer == nullptr || count <= 0)
        return 0;
    const ssize_t got = read(fd, buffer, static_cast<size_t>(count));
    return got > 0 ? static_cast<int>(got) : 0;
}

int ow_pt_write(PortId id, const uint8_t *data, int count)
{
    const int fd = lookup(id);
    if (fd < 0 || data == nullptr || count <= 0)
        return 0;
    const ssize_t put = write(fd, data, static_cast<size_t>(count));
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
    const int fd = lookup(id);
    if (fd < 0)
        return;
    close_descriptor(fd);
    if (is_static_id(id))
        static_ports[id] = StaticEntry{false, 0};
    else
        handles.erase(id);
}

void ow_pt_close_all()
{
    for (StaticEntry &entry : static_ports) {
        if (entry.open)
            close_descriptor(entry.fd);
        entry = StaticEntry{false, 0};
    }
    for (const auto &[handle, fd] : handles)
        close_descriptor(fd);
    handles.clear();
}
