// The pigpio daemon path: its connection, made again after the daemon has
// gone away or stopped answering, and the probe that decides when to try.
#include "app/outputs/daemon_link.h"

#include <dirent.h>
#include <linux/tcp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <thread>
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
// A start not tried, the shutdown having come: no slot taken.
constexpr int PIGIF_NOT_STARTED = -2003;
// tcpi_state of a socket that is not connected, of one still connecting and
// the state of a listener in /proc/net/tcp (TCP_CLOSE, TCP_SYN_SENT and
// TCP_LISTEN of the kernel's net/tcp_states.h, which no user header carries
// beside linux/tcp.h).
constexpr uint8_t TCP_STATE_CLOSE = 7;
constexpr uint8_t TCP_STATE_SYN_SENT = 2;
constexpr unsigned TCP_STATE_LISTEN = 10;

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

// The limit of every call into the client library. The library's sockets
// block without a timeout, its handshake included, so a watch thread shuts
// down the sockets of a call that is not back by its deadline: the library's
// send or recv then returns, and the call fails as for a daemon gone away.
// Made once and never freed: a thread left behind at exit may still wait on it.
struct Watch {
    std::mutex lock;
    std::condition_variable wake;
    std::thread thread;
    bool ending = false;
    bool armed = false;
    Clock::time_point deadline;
    // What the connection's sockets are told by: the descriptors open before
    // its start, and its command socket once known.
    std::vector<int> before;
    int command_fd = -1;
    // Shut down since the start: still the library's to close.
    std::vector<int> cut;
};

Watch &the_watch()
{
    static Watch *watch = new Watch;
    return *watch;
}

// Set by the shutdown while a request may be under way on another thread:
// no further request is sent, the one under way is cut short and the probe
// stops waiting, until the link is closed.
std::atomic<bool> interrupted;
// How often a wait of the probe looks whether the shutdown has come.
constexpr int INTERRUPT_POLL_MS = 50;

// The library's start: connecting twice, the notification handle and the
// levels, two round trips.
constexpr int START_LIMIT_MS = 2 * DAEMON_REPLY_MS;
// What a call under way at shutdown still gets: a request to a daemon that
// answers promptly, or a little late, ends within it.
constexpr int SHUTDOWN_GRACE_MS = 300;
// The daemon's acknowledgement of a disconnect at shutdown: the outputs keep
// their levels whether it comes or not.
constexpr int STOP_LIMIT_MS = 300;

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

// A socket listening on port at the wildcard address in one of the kernel's
// tables ("sl local_address rem_address st ...", addresses in hex as
// ADDRESS:PORT, state 0A for LISTEN).
bool listens_on_wildcard(const char *table, unsigned port, size_t address_digits)
{
    FILE *file = std::fopen(table, "re");
    if (!file)
        return false;
    char line[512];
    bool found = false;
    // The heading first.
    if (std::fgets(line, sizeof line, file))
        while (!found && std::fgets(line, sizeof line, file)) {
            char local[64], remote[64];
            unsigned state = 0;
            if (std::sscanf(line, "%*s %63s %63s %x", local, remote, &state) != 3 || state != TCP_STATE_LISTEN)
                continue;
            const char *colon = std::strchr(local, ':');
            if (!colon || static_cast<size_t>(colon - local) != address_digits)
                continue;
            found = std::strspn(local, "0") == address_digits && std::strtoul(colon + 1, nullptr, 16) == port;
        }
    std::fclose(file);
    return found;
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

// For every address that refused, the library leaves an unconnected socket
// behind that nothing closes: a TCP socket it made (it sets TCP_NODELAY on
// each) that never got connected.
void close_leftovers(const std::vector<int> &added, const std::vector<int> &kept = {})
{
    for (int fd : added) {
        if (std::find(kept.begin(), kept.end(), fd) != kept.end())
            continue;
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

// The sockets a call of the library waits on: the command socket once known
// (the notification thread reads the other and would report its end), else
// every socket of the library opened since the start that reaches the daemon
// or is still connecting. Under the watch's lock.
void cut_connection(Watch &watch)
{
    if (watch.command_fd >= 0) {
        shutdown(watch.command_fd, SHUT_RDWR);
        watch.cut.push_back(watch.command_fd);
        return;
    }
    for (int fd : opened_since(watch.before)) {
        int nodelay = 0;
        socklen_t length = sizeof nodelay;
        tcp_info info;
        if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &length) != 0 || !nodelay)
            continue;
        if (is_daemon_peer(fd) ||
            (tcp_info_of(fd, &info, offsetof(tcp_info, tcpi_state) + sizeof info.tcpi_state) &&
             info.tcpi_state == TCP_STATE_SYN_SENT)) {
            shutdown(fd, SHUT_RDWR);
            watch.cut.push_back(fd);
        }
    }
}

void watch_calls(Watch *watch)
{
    std::unique_lock<std::mutex> hold(watch->lock);
    while (!watch->ending) {
        if (!watch->armed) {
            watch->wake.wait(hold);
        } else if (Clock::now() < watch->deadline) {
            watch->wake.wait_until(hold, watch->deadline);
        } else {
            cut_connection(*watch);
            watch->armed = false;
        }
    }
}

// One call into the library, given limit_ms: its result, or failed when the
// shutdown came first. A call whose sockets were shut down has broken the
// connection, whatever it returned.
template <typename Call>
int limited(int limit_ms, int failed, Call call)
{
    Watch &watch = the_watch();
    size_t cut_before;
    {
        std::lock_guard<std::mutex> hold(watch.lock);
        if (interrupted)
            return failed;
        if (!watch.thread.joinable())
            watch.thread = std::thread(watch_calls, &watch);
        watch.armed = true;
        watch.deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
        cut_before = watch.cut.size();
    }
    watch.wake.notify_one();
    int result = call();
    std::lock_guard<std::mutex> hold(watch.lock);
    watch.armed = false;
    if (watch.cut.size() != cut_before)
        connection_broken = true;
    return result;
}

bool is_connection_failure(int result)
{
    return result == pigif_bad_send || result == pigif_bad_recv;
}

void stop_library(int handle)
{
    limited(STOP_LIMIT_MS, 0, [handle] {
        pigpio_stop(handle);
        return 0;
    });
}

void end_watch()
{
    Watch &watch = the_watch();
    std::unique_lock<std::mutex> hold(watch.lock);
    if (!watch.thread.joinable())
        return;
    watch.ending = true;
    hold.unlock();
    watch.wake.notify_one();
    watch.thread.join();
    hold.lock();
    watch.ending = false;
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
// and its slot too; on success its command socket is told apart once one
// pin has been made an output.
int start_connection()
{
    Watch &watch = the_watch();
    std::vector<int> before = open_descriptors();
    {
        std::lock_guard<std::mutex> hold(watch.lock);
        watch.before = before;
        watch.command_fd = -1;
        watch.cut.clear();
    }
    connection_broken = false;
    int handle = limited(START_LIMIT_MS, PIGIF_NOT_STARTED, [] { return pigpio_start(nullptr, nullptr); });
    if (handle >= 0) {
        slots_opened |= 1u << handle;
        int first = limited(DAEMON_REPLY_MS, pigif_bad_send, [handle] {
            return set_mode(handle, static_cast<unsigned>(output_pins[0]), PIN_MODE_OUTPUT);
        });
        std::vector<int> added = opened_since(before);
        std::lock_guard<std::mutex> hold(watch.lock);
        // The library's own sockets stay, even when shut down.
        close_leftovers(added, watch.cut);
        if (watch.cut.empty())
            watch.command_fd = command_socket(added);
        if (is_connection_failure(first))
            connection_broken = true;
        return handle;
    }
    if (handle == PIGIF_NOT_STARTED)
        return handle;
    int slot = handle == PIGIF_TOO_MANY_PIS ? -1 : failed_slot();
    if (slot >= 0) {
        if (handle == PIGIF_BAD_NOIB)
            slots_opened |= 1u << slot;
        if (slots_opened & (1u << slot))
            stop_library(slot);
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
        int result = limited(DAEMON_REPLY_MS, pigif_bad_send, [i] {
            return set_mode(pi_handle, static_cast<unsigned>(output_pins[i]), PIN_MODE_OUTPUT);
        });
        if (is_connection_failure(result))
            connection_broken = true;
    }
}

// Only once a daemon answers the probe: the library's own handshake would
// wait for ever on a service that takes the connection and never answers.
int reconnect()
{
    if (!daemon_link_probe() || interrupted)
        return 0;
    stop_library(pi_handle);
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
        int result = limited(DAEMON_REPLY_MS, pigif_bad_send, [i, mask] {
            return gpio_write(pi_handle, static_cast<unsigned>(output_pins[i]), (mask >> i) & 1u);
        });
        // The library's codes for a connection that has gone or timed out;
        // anything else is the daemon's answer about this one pin.
        if (is_connection_failure(result) || connection_broken) {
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
    interrupted = false;
    stop_library(pi_handle);
    end_watch();
}

// From the shutdown, on the window's thread: a call under way is given
// a short while to end, so that the connection can still be given back to
// the daemon, and none is made after it.
void interrupt()
{
    Watch &watch = the_watch();
    {
        std::lock_guard<std::mutex> hold(watch.lock);
        interrupted = true;
        watch.deadline = std::min(watch.deadline, Clock::now() + std::chrono::milliseconds(SHUTDOWN_GRACE_MS));
    }
    watch.wake.notify_one();
}

}  // namespace

const OutputPath DAEMON_OUTPUT_PATH = {reconnect, write_pins, stop, interrupt};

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

int daemon_link_exposed(std::string *wildcard, const char *tcp, const char *tcp6)
{
    if (daemon_address_length == 0 || !is_loopback(reinterpret_cast<const sockaddr *>(&daemon_address)))
        return 0;
    unsigned port = ntohs(daemon_address.ss_family == AF_INET
                              ? reinterpret_cast<const sockaddr_in &>(daemon_address).sin_port
                              : reinterpret_cast<const sockaddr_in6 &>(daemon_address).sin6_port);
    if (listens_on_wildcard(tcp6, port, 32))
        *wildcard = "[::]:" + std::to_string(port);
    else if (listens_on_wildcard(tcp, port, 8))
        *wildcard = "0.0.0.0:" + std::to_string(port);
    else
        return 0;
    return 1;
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
    // One budget for connecting and the reply. The first address that takes
    // the connection is the one the library will use, as it tries them in
    // the same order.
    auto deadline = Clock::now() + std::chrono::milliseconds(DAEMON_PROBE_MS);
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
