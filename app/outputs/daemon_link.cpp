// The pigpio daemon path: its connection, made again after the daemon has
// gone away or stopped answering, and the probe that decides when to try.
#include "app/outputs/daemon_link.h"

#include <dirent.h>
#include <linux/tcp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "app/outputs/pigpio_client.h"
#include "app/outputs/output_pins.h"

int pi_handle;

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned PIN_MODE_OUTPUT = 1;
constexpr int REQUEST_BYTES = 16;
// The client library's connection slots, and its results that say what a
// failed start got as far as.
constexpr int LIBRARY_SLOTS = 32;
constexpr int PIGIF_BAD_NOIB = -2005;
constexpr int PIGIF_TOO_MANY_PIS = -2012;
// tcpi_state of a socket that is not connected (TCP_CLOSE of the kernel's
// net/tcp_states.h, which no user header carries beside linux/tcp.h).
constexpr uint8_t TCP_STATE_CLOSE = 7;

// The address the probe reached: the one the library connects to next.
sockaddr_storage daemon_address;
socklen_t daemon_address_length;

// Slots that a start of ours got as far as the notification socket: the
// library keeps that socket's number per slot and starts it at 0, so a
// pigpio_stop of a slot that never had one would close descriptor 0.
uint32_t slots_opened;
// Slots a failed start left taken that could not safely be given back.
uint32_t slots_lost;

// A request timed out: any later reply on that connection would answer the
// wrong request, so it is not used again.
bool connection_broken;

// Set by the shutdown while a request may be under way on another thread:
// no further request is sent and the probe stops waiting, until the link
// is closed.
std::atomic<bool> interrupted;
// How often a wait of the probe looks whether the shutdown has come.
constexpr int INTERRUPT_POLL_MS = 50;

// The client library's own defaults, read again on every call as it does.
std::string setting(const char *name, const char *fallback)
{
    const char *value = std::getenv(name);
    return value && *value ? value : fallback;
}

std::string daemon_host()
{
    return setting("PIGPIO_ADDR", "localhost");
}

std::string daemon_port()
{
    return setting("PIGPIO_PORT", "8888");
}

int left_ms(Clock::time_point deadline)
{
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for events on fd until deadline or the shutdown: 1 when they came.
bool wait_for(int fd, short events, Clock::time_point deadline)
{
    pollfd waiting = {fd, events, 0};
    while (!interrupted) {
        int left = left_ms(deadline);
        if (left == 0)
            return false;
        int ready = poll(&waiting, 1, std::min(left, INTERRUPT_POLL_MS));
        if (ready == 1)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
    return false;
}

bool is_loopback(const sockaddr *address)
{
    if (address->sa_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in *>(address)->sin_addr.s_addr) >> 24) == 127;
    if (address->sa_family != AF_INET6)
        return false;
    const in6_addr &ip = reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&ip))
        return ip.s6_addr[12] == 127;
    return IN6_IS_ADDR_LOOPBACK(&ip);
}

// A non-blocking connect to one address, given up at deadline: the
// connected descriptor, or -1.
int connect_by(const addrinfo *address, Clock::time_point deadline)
{
    int fd = socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                    address->ai_protocol);
    if (fd < 0)
        return -1;
    bool connected = connect(fd, address->ai_addr, address->ai_addrlen) == 0;
    if (!connected && errno == EINPROGRESS && wait_for(fd, POLLOUT, deadline)) {
        int error = 0;
        socklen_t length = sizeof error;
        connected = getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    if (!connected) {
        close(fd);
        return -1;
    }
    return fd;
}

// The daemon's version request on a fresh connection: the version, or -1
// for anything but a reply echoing the request (no reply, a short one,
// another service's answer, a close).
int ask_version(int fd, Clock::time_point deadline)
{
    uint32_t request[4] = {DAEMON_CMD_PIGPV, 0, 0, 0};
    if (send(fd, request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request))
        return -1;
    unsigned char reply[REQUEST_BYTES];
    size_t got = 0;
    while (got < sizeof reply) {
        if (!wait_for(fd, POLLIN, deadline))
            return -1;
        ssize_t n = recv(fd, reply + got, sizeof reply - got, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return -1;
        got += static_cast<size_t>(n);
    }
    uint32_t fields[3];
    int32_t version;
    std::memcpy(fields, reply, sizeof fields);
    std::memcpy(&version, reply + sizeof fields, sizeof version);
    // A service that echoes what it gets sends the request back, which
    // reads as version 0; every daemon has a version above it.
    if (fields[0] != DAEMON_CMD_PIGPV || fields[1] != 0 || fields[2] != 0 || version <= 0)
        return -1;
    return version;
}

std::vector<int> open_descriptors()
{
    std::vector<int> fds;
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        return fds;
    while (const dirent *entry = readdir(dir)) {
        char *end = nullptr;
        long fd = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && fd != dirfd(dir))
            fds.push_back(static_cast<int>(fd));
    }
    closedir(dir);
    std::sort(fds.begin(), fds.end());
    return fds;
}

// Descriptors open now that were not open before (sorted).
std::vector<int> opened_since(const std::vector<int> &before)
{
    std::vector<int> now = open_descriptors();
    std::vector<int> added;
    std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(added));
    return added;
}

bool tcp_info_of(int fd, tcp_info *info, size_t needed)
{
    std::memset(info, 0, sizeof *info);
    socklen_t length = sizeof *info;
    return getsockopt(fd, IPPROTO_TCP, TCP_INFO, info, &length) == 0 && length >= needed;
}

bool is_daemon_peer(int fd)
{
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) != 0 || length != daemon_address_length)
        return false;
    if (peer.ss_family == AF_INET) {
        const auto &a = reinterpret_cast<const sockaddr_in &>(peer);
        const auto &b = reinterpret_cast<const sockaddr_in &>(daemon_address);
        return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
    }
    if (peer.ss_family == AF_INET6) {
        const auto &a = reinterpret_cast<const sockaddr_in6 &>(peer);
        const auto &b = reinterpret_cast<const sockaddr_in6 &>(daemon_address);
        return a.sin6_port == b.sin6_port && std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof a.sin6_addr) == 0;
    }
    return false;
}

// The library's command socket among the descriptors one pigpio_start
// added, or -1. The library does not hand it out. Both of its sockets go
// to the daemon's address, and descriptor numbers prove nothing, since
// GLib's threads open descriptors meanwhile; but the command socket has
// carried every reply but the notification handle's, while the
// notification socket has carried that one alone so far.
int command_socket(const std::vector<int> &added)
{
    int found = -1;
    uint64_t most = 0;
    int rivals = 0;
    for (int fd : added) {
        tcp_info info;
        if (!is_daemon_peer(fd) ||
            !tcp_info_of(fd, &info, offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received))
            continue;
        ++rivals;
        if (info.tcpi_bytes_received > most) {
            most = info.tcpi_bytes_received;
            found = fd;
        } else if (info.tcpi_bytes_received == most) {
            found = -1;
        }
    }
    return rivals == 2 ? found : -1;
}

void limit_waits(int fd)
{
    timeval limit{};
    limit.tv_sec = DAEMON_REPLY_MS / 1000;
    limit.tv_usec = (DAEMON_REPLY_MS % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// For every address that refused, the library leaves an unconnected socket
// behind that nothing closes: a TCP socket it made (it sets TCP_NODELAY on
// each) that never got connected.
void close_leftovers(const std::vector<int> &added)
{
    for (int fd : added) {
        int nodelay = 0;
        socklen_t length = sizeof nodelay;
        tcp_info info;
        if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &length) != 0 || !nodelay ||
            !tcp_info_of(fd, &info, offsetof(tcp_info, tcpi_state) + sizeof info.tcpi_state) ||
            info.tcpi_state != TCP_STATE_CLOSE)
            continue;
        sockaddr_storage peer{};
        socklen_t peer_length = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peer_length) != 0 && errno == ENOTCONN)
            close(fd);
    }
}

// The slot a failed start took: the library takes the lowest free one, and
// this program holds none while it starts.
int failed_slot()
{
    for (int slot = 0; slot < LIBRARY_SLOTS; ++slot)
        if (!(slots_lost & (1u << slot)))
            return slot;
    return -1;
}

// pigpio_start with its leftovers given back: on failure its descriptors
// and its slot too; on success the command socket's waits are limited once
// one pin has been made an output (which tells that socket apart).
int start_connection()
{
    std::vector<int> before = open_descriptors();
    connection_broken = false;
    int handle = pigpio_start(nullptr, nullptr);
    if (handle >= 0) {
        slots_opened |= 1u << handle;
        int first = set_mode(handle, static_cast<unsigned>(output_pins[0]), PIN_MODE_OUTPUT);
        std::vector<int> added = opened_since(before);
        close_leftovers(added);
        int command = command_socket(added);
        if (command >= 0)
            limit_waits(command);
        if (first == pigif_bad_send || first == pigif_bad_recv)
            connection_broken = true;
        return handle;
    }
    int slot = handle == PIGIF_TOO_MANY_PIS ? -1 : failed_slot();
    if (slot >= 0) {
        if (handle == PIGIF_BAD_NOIB)
            slots_opened |= 1u << slot;
        if (slots_opened & (1u << slot))
            pigpio_stop(slot);
        else
            slots_lost |= 1u << slot;
    }
    close_leftovers(opened_since(before));
    return handle;
}

// The other seven pins; a request that fails for want of the connection
// (a timeout included) breaks it.
void make_pins_outputs()
{
    for (int i = 1; i < OUTPUT_COUNT && !connection_broken && !interrupted; ++i) {
        int result = set_mode(pi_handle, static_cast<unsigned>(output_pins[i]), PIN_MODE_OUTPUT);
        if (result == pigif_bad_send || result == pigif_bad_recv)
            connection_broken = true;
    }
}

// Only once a daemon answers the probe: the library's own handshake would
// wait for ever on a service that takes the connection and never answers.
int reconnect()
{
    if (!daemon_link_probe() || interrupted)
        return 0;
    pigpio_stop(pi_handle);
    pi_handle = start_connection();
    // A handle other than 0 is a working connection too: the library hands
    // out the lowest free slot.
    if (pi_handle < 0)
        return 0;
    make_pins_outputs();
    return !connection_broken;
}

unsigned write_pins(unsigned mask, bool *lost)
{
    if (connection_broken) {
        *lost = true;
        return 0;
    }
    unsigned written = 0;
    for (int i = 0; i < OUTPUT_COUNT && !interrupted; ++i) {
        int result = gpio_write(pi_handle, static_cast<unsigned>(output_pins[i]), (mask >> i) & 1u);
        // The library's codes for a connection that has gone or timed out;
        // anything else is the daemon's answer about this one pin.
        if (result == pigif_bad_send || result == pigif_bad_recv) {
            connection_broken = true;
            *lost = true;
            return 0;
        }
        if (result == 0)
            written |= 1u << i;
    }
    return written;
}

void stop()
{
    pigpio_stop(pi_handle);
    interrupted = false;
}

void interrupt()
{
    interrupted = true;
}

}  // namespace

const OutputPath DAEMON_OUTPUT_PATH = {reconnect, write_pins, stop, interrupt};

int daemon_probe_ms(const sockaddr *address)
{
    return is_loopback(address) ? DAEMON_PROBE_MS : DAEMON_REMOTE_PROBE_MS;
}

const char *daemon_link_bad_setting(std::string *value)
{
    std::string host = daemon_host();
    std::string port = daemon_port();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo *found = nullptr;
    // The port alone first: the library fails on it whatever the host.
    if (getaddrinfo("127.0.0.1", port.c_str(), &hints, &found) != 0) {
        *value = port;
        return "PIGPIO_PORT";
    }
    freeaddrinfo(found);
    hints.ai_flags = AI_NUMERICSERV;
    int status = getaddrinfo(host.c_str(), "0", &hints, &found);
    if (status == 0) {
        freeaddrinfo(found);
        return nullptr;
    }
    // A name that cannot be looked up now (no network to ask) is no use to
    // the library either; only a failure of this program's own is not the
    // setting's.
    if (status == EAI_MEMORY || status == EAI_SYSTEM)
        return nullptr;
    *value = host;
    return "PIGPIO_ADDR";
}

std::string daemon_link_address()
{
    return daemon_host() + ":" + daemon_port();
}

int daemon_link_probe(int *version)
{
    std::string host = daemon_host();
    std::string port = daemon_port();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *addresses = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &addresses) != 0)
        return 0;
    // One budget for connecting and the reply, a network's round trip when
    // any address is away from this machine. The first address that takes
    // the connection is the one the library will use, as it tries them in
    // the same order.
    int budget = DAEMON_PROBE_MS;
    for (const addrinfo *address = addresses; address; address = address->ai_next)
        budget = std::max(budget, daemon_probe_ms(address->ai_addr));
    auto deadline = Clock::now() + std::chrono::milliseconds(budget);
    int fd = -1;
    const addrinfo *address = addresses;
    while (address && (fd = connect_by(address, deadline)) < 0)
        address = address->ai_next;
    int answer = -1;
    if (fd >= 0) {
        std::memcpy(&daemon_address, address->ai_addr, address->ai_addrlen);
        daemon_address_length = address->ai_addrlen;
        answer = ask_version(fd, deadline);
        close(fd);
    }
    freeaddrinfo(addresses);
    if (answer < 0)
        return 0;
    if (version)
        *version = answer;
    return 1;
}

int daemon_link_start()
{
    pi_handle = start_connection();
    if (pi_handle != 0)
        return 0;
    make_pins_outputs();
    return 1;
}
