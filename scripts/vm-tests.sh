#!/bin/sh
# Runs the tests that need the kernel's GPIO simulator, each in a virtual
# machine (plain emulation): builds or takes the cached kernel first
# (scripts/gpio-sim-kernel.sh), then the program in build/vm.
set -eu
cd "$(dirname "$0")/.."
. scripts/debian_packages.sh
# The program, its bus simulator and the GUI tests' tools, as for
# scripts/test.sh (the machines run this machine's own files).
install_missing "to build and test Vorlix" $(native_test_packages "$(machine_suite)")
VORLIX_KERNEL=$(scripts/gpio-sim-kernel.sh)
export VORLIX_KERNEL
dir=build/vm
cmake -S . -B "$dir" -DVORLIX_VM_TESTS=ON >/dev/null
# Only what runs inside the machines.
cmake --build "$dir" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target vorlix vorlix-check owsim_cli
# Each machine runs two emulated processors.
jobs=$(( $(nproc) / 2 ))
[ "$jobs" -ge 1 ] || jobs=1
echo "== tests: virtual machines"
ctest --test-dir "$dir" -L vm -j "$jobs" --output-on-failure
