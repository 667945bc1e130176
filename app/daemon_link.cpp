// The pigpio daemon path: its connection, made again after the daemon has
// gone away, and the probe that decides when to try.
#include "app/daemon_link.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "app/pigpio_client.h"
#include "app/sensor_table.h"

int pi_handle;

namespace {

constexpr unsigned PIN_MODE_OUTPUT = 1;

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

// A non-blocking connect to one address, given up at deadline.
bool connects(const addrinfo *address, std::chrono::steady_clock::time_point deadline)
{
    int fd = socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                    address->ai_protocol);
    if (fd < 0)
        return false;
    bool accepted = connect(fd, address->ai_addr, address->ai_addrlen) == 0;
    if (!accepted && errno == EINPROGRESS) {
        pollfd writable = {fd, POLLOUT, 0};
        int ready;
        do {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            ready = left.count() > 0 ? poll(&writable, 1, static_cast<int>(left.count())) : 0;
        } while (ready < 0 && errno == EINTR);
        int error = 0;
        socklen_t length = sizeof error;
        accepted = ready == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    close(fd);
    return accepted;
}

void make_pins_outputs()
{
    for (int pin : output_pins)
        set_mode(pi_handle, static_cast<unsigned>(pin), PIN_MODE_OUTPUT);
}

// Only once the daemon takes connections again: every failed pigpio_start
// keeps a slot of the library's 32 and a descriptor for good.
int reconnect()
{
    if (!daemon_link_probe())
        return 0;
    pigpio_stop(pi_handle);
    pi_handle = pigpio_start(nullptr, nullptr);
    // A handle other than 0 is a working connection too: the library hands
    // out the lowest free slot.
    if (pi_handle < 0)
        return 0;
    make_pins_outputs();
    return 1;
}

unsigned write_pins(unsigned mask, bool *lost)
{
    unsigned written = 0;
    for (int i = 0; i < OUTPUT_COUNT; ++i) {
        int result = gpio_write(pi_handle, static_cast<unsigned>(output_pins[i]), (mask >> i) & 1u);
        // The library's codes for a connection that has gone; anything else
        // is the daemon's answer about this one pin.
        if (result == pigif_bad_send || result == pigif_bad_recv) {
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
}

}  // namespace

const OutputPath DAEMON_OUTPUT_PATH = {reconnect, write_pins, stop};

std::string daemon_link_address()
{
    return daemon_host() + ":" + daemon_port();
}

int daemon_link_probe()
{
    std::string host = daemon_host();
    std::string port = daemon_port();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *addresses = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &addresses) != 0)
        return 0;
    // One budget for every address, tried in turn as the library does.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(DAEMON_PROBE_MS);
    bool accepted = false;
    for (const addrinfo *address = addresses; address && !accepted; address = address->ai_next)
        accepted = connects(address, deadline);
    freeaddrinfo(addresses);
    return accepted;
}

int daemon_link_start()
{
    pi_handle = pigpio_start(nullptr, nullptr);
    if (pi_handle != 0)
        return 0;
    make_pins_outputs();
    return 1;
}
