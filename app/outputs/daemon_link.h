// The connection to the pigpio daemon through its client library, and a
// probe that asks whether a daemon answers before the library's own
// connect, which blocks without a timeout and leaks on failure, is tried.
//
//   daemon_link_probe    1 when the first address that takes a connection answers the daemon's
//                        version request with a version above 0 within DAEMON_PROBE_MS
//                        (version set when given)
//   daemon_link_bad_setting  "PIGPIO_PORT" or "PIGPIO_ADDR" when the library could not use it
//                        (value set to it), else null
//   daemon_link_address  host:port that the library connects to
//   daemon_link_exposed  after a probe that reached the daemon on this machine (loopback):
//                        1 when its port listens on every interface (0.0.0.0 or ::, from the
//                        kernel's tables of TCP sockets, tcp and tcp6), wildcard set to that
//                        address and port ("0.0.0.0:8888", "[::]:8888");
//                        0 when on loopback only or not known
//   daemon_link_start    connect and make the pins outputs, at start-up: 1 when the handle is 0
//   DAEMON_OUTPUT_PATH   the outputs through the daemon; a lost connection is made again
#ifndef VORLIX_DAEMON_LINK_H
#define VORLIX_DAEMON_LINK_H

#include <sys/socket.h>

#include <string>

#include "app/outputs/output_adapter.h"

// How long the probe waits for the connection and the version, and one
// request of the client library for its reply before the connection counts
// as lost: the same for every address, since a daemon on this machine may be
// a tunnel to another (a round trip over SSH or a VPN), or one on a loaded Pi.
// A daemon answering within 600 ms passes with room to spare; a listener that
// never answers costs the start-up this once.
constexpr int DAEMON_PROBE_MS = 1000;
constexpr int DAEMON_REPLY_MS = 1000;
// The daemon's version request and the fields of its 16-byte reply.
constexpr unsigned DAEMON_CMD_PIGPV = 26;

int daemon_link_probe(int *version = nullptr);
const char *daemon_link_bad_setting(std::string *value);
std::string daemon_link_address();
int daemon_link_exposed(std::string *wildcard, const char *tcp = "/proc/net/tcp",
                        const char *tcp6 = "/proc/net/tcp6");
int daemon_link_start();

extern const OutputPath DAEMON_OUTPUT_PATH;

#endif
