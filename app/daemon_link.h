// The connection to the pigpio daemon through its client library, and a
// probe that asks whether a daemon answers before the library's own
// connect, which blocks without a timeout and leaks on failure, is tried.
//
//   daemon_link_probe    1 when the first address that takes a connection answers the daemon's
//                        version request within DAEMON_PROBE_MS (version set when given)
//   daemon_link_address  host:port that the library connects to
//   daemon_link_start    connect and make the pins outputs, at start-up: 1 when the handle is 0
//   DAEMON_OUTPUT_PATH   the outputs through the daemon; a lost connection is made again
#ifndef VORLIX_DAEMON_LINK_H
#define VORLIX_DAEMON_LINK_H

#include <string>

#include "app/output_adapter.h"

constexpr int DAEMON_PROBE_MS = 200;
// How long one request on the command connection may wait for the daemon
// before the connection counts as lost.
constexpr int DAEMON_REPLY_MS = 300;
// The daemon's version request and the fields of its 16-byte reply.
constexpr unsigned DAEMON_CMD_PIGPV = 26;

int daemon_link_probe(int *version = nullptr);
std::string daemon_link_address();
int daemon_link_start();

extern const OutputPath DAEMON_OUTPUT_PATH;

#endif
