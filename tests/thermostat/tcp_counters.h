// Whether this system reports a TCP connection's byte counters (TCP_INFO's
// tcpi_bytes_received), by which the program tells the client library's
// command connection from its notification connection: every kernel since
// 4.1 does, qemu's user emulation passes on only the first 4 bytes of the
// structure. Without them the command connection gets no timeouts, and a
// test of a daemon that hangs would hang with it.
#ifndef VORLIX_TESTS_TCP_COUNTERS_H
#define VORLIX_TESTS_TCP_COUNTERS_H

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>

inline bool tcp_byte_counters_reported()
{
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bool connected = bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
                     listen(listener, 1) == 0 &&
                     getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) == 0 &&
                     connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    tcp_info info{};
    socklen_t info_length = sizeof info;
    bool reported = connected && getsockopt(client, IPPROTO_TCP, TCP_INFO, &info, &info_length) == 0 &&
                    info_length >= offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received;
    close(client);
    close(listener);
    return reported;
}

#define SKIP_WITHOUT_TCP_BYTE_COUNTERS()                                                                    \
    do {                                                                                                   \
        if (!tcp_byte_counters_reported())                                                                 \
            GTEST_SKIP() << "TCP_INFO without byte counters here (qemu's user emulation): no timeouts to test"; \
    } while (0)

#endif
