#!/bin/sh
# Hours of running with faults (bench/soak.py): the real program under Xvfb,
# the simulated bus in wire timing with eight sensors, the fake pigpio
# daemon, a random fault every few seconds; prints a summary and exits 1
# when a target is missed. Not part of the test suite.
#
#   bench/soak.sh [MINUTES]          default 60
#
# SOAK_SEED picks the faults' random sequence, SOAK_FAULTS the kinds (see
# bench/soak.py --help), SOAK_BUILD the build directory (default build/plain,
# where vorlix and owsim are built if missing). Needs root, for a private
# /dev in a mount namespace, as the end-to-end tests do.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
minutes=${1:-60}
build=${SOAK_BUILD:-$root/build/plain}
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" --target vorlix owsim_cli -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" >/dev/null
exec "$root/tests/support/with_display.sh" /usr/bin/python3 "$root/bench/soak.py" \
  --minutes "$minutes" --vorlix "$build/app/vorlix" --owsim "$build/tools/owsim/owsim" \
  --pigpiod "$root/tools/fake_pigpiod.py" ${SOAK_SEED:+--seed "$SOAK_SEED"} \
  ${SOAK_FAULTS:+--faults "$SOAK_FAULTS"} ${SOAK_VERBOSE:+--verbose}
