#!/bin/sh
# The window with a pigpio daemon that answers every request 150-250 ms late
# (bench/slow_daemon.py): the real program under Xvfb, the simulated bus and
# the fake pigpio daemon behind tools/slow_proxy.py. Prints the start-up
# time, how long calls through the accessibility bus take, how soon the
# outputs follow the table and how long closing takes. Not part of the test
# suite.
#
#   bench/slow_daemon.sh [SECONDS]       default 30
#
# SLOW_BUILD picks the build directory (default build/plain, where vorlix and
# owsim are built if missing), SLOW_DELAY_MS the delay (default 150-250).
# Needs root, for a private /dev in a mount namespace.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${SLOW_BUILD:-$root/build/plain}
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" --target vorlix owsim_cli -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" >/dev/null
exec "$root/tests/support/with_display.sh" /usr/bin/python3 "$root/bench/slow_daemon.py" \
  --seconds "${1:-30}" --delay-ms "${SLOW_DELAY_MS:-150-250}" \
  --vorlix "$build/app/vorlix" --owsim "$build/tools/owsim/owsim" \
  --pigpiod "$root/tools/fake_pigpiod.py" --proxy "$root/tools/slow_proxy.py"
