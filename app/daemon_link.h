// The connection to the pigpio daemon through its client library, and a
// probe that tells whether the daemon takes connections before the
// library's own connect, which blocks and leaks on failure, is tried.
//
//   daemon_link_probe    1 when the library's address accepts a TCP connection within DAEMON_PROBE_MS
//   daemon_link_address  host:port that the library connects to
//   daemon_link_start    connect and make the pins outputs, at start-up: 1 when the handle is 0
//   DAEMON_OUTPUT_PATH   the outputs through the daemon; a lost connection is made again
#ifndef VORLIX_DAEMON_LINK_H
#define VORLIX_DAEMON_LINK_H

#include <string>

#include "app/output_path.h"

constexpr int DAEMON_PROBE_MS = 200;

int daemon_link_probe();
std::string daemon_link_address();
int daemon_link_start();

extern const OutputPath DAEMON_OUTPUT_PATH;

#endif
