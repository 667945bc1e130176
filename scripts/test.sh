#!/bin/sh
# Runs the tests.
#
#   scripts/test.sh         on this machine: builds everything twice, plainly
#                           and with AddressSanitizer + UndefinedBehaviorSanitizer,
#                           runs every test in both builds, a short fuzz run,
#                           then the bus master's and the simulator's tests
#                           twice more with every core busy
#   scripts/test.sh --all   every target: the Pis' processors (arm64, armhf)
#                           and Debian 12 and 13 (scripts/cross.sh: on amd64
#                           the full package build with its tests in a root
#                           with only the Build-Depends, autopkgtest and
#                           piuparts); a newcomer who runs the README's two
#                           commands, this script among them, in a fresh
#                           root of this machine's release; the GPIO tests
#                           in a virtual machine
#   scripts/test.sh --under-load  only the run with every core busy (after
#                           a plain scripts/test.sh)
#   scripts/test.sh --sanitize-and-fuzz  only the sanitizer build, its
#                           tests and the fuzz run (scripts/cross.sh runs
#                           them so on a suite other than this machine's)
#
# Environment:
#   CMAKE_BUILD_PARALLEL_LEVEL  jobs for the builds (default: as many as
#                           there are cores); twice as many tests run side
#                           by side
#   VORLIX_BUILD_PREFIX     where the build trees go, as a prefix of their
#                           names (default build/: build/plain,
#                           build/sanitize, build/fuzz)
#   VORLIX_ROOT_CACHE       where --all caches its roots (default
#                           /var/cache/vorlix-roots)
#   VORLIX_KERNEL_CACHE     where --all caches the virtual machines' kernel
#                           (see scripts/gpio-sim-kernel.sh)
#
# Missing Debian packages are installed and missing locales generated
# first (through sudo when not root).
set -eu
cd "$(dirname "$0")/.."
. scripts/debian_packages.sh
# CMAKE_BUILD_PARALLEL_LEVEL, when set, for the builds (a Pi
# with little memory builds with fewer jobs than it has cores).
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
# The tests mostly wait, for the simulated bus's conversions and the
# windows' timers (one test a core keeps two cores a tenth busy): twice as
# many run side by side as there are jobs.
test_jobs=$((jobs * 2))
started=$(date +%s)
# Each stage's end, with the time since this script started.
stage_done() { echo "== $1 done at $(( ($(date +%s) - started) / 60 )) min $(( ($(date +%s) - started) % 60 )) s"; }
# scripts/cross.sh runs the sanitizer and fuzz builds of another suite in
# its root, beside that suite's own build.
prefix=${VORLIX_BUILD_PREFIX:-build/}

case ${1:-} in
    "") mode=native ;;
    --all) mode=all ;;
    --under-load) mode=under-load ;;
    --sanitize-and-fuzz) mode=sanitize-and-fuzz ;;
    -h | --help) sed -n '2,36p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option $1 (see scripts/test.sh --help)" >&2; exit 2 ;;
esac

# Tests that ctest skipped (they could not run here), and single cases that
# a test skipped, with the reasons they gave, collected over the builds for
# the last lines.
skips=$(mktemp)
skipped_cases=$(mktemp)
# The stage under way, named in the last lines when it fails.
stage="the packages and locales"
summarised=""
busy_loops=""

# run_ctest DIR: every test of the build; notes the skipped ones.
run_ctest() {
    ctest_log=$1/Testing/ctest-console.log
    ASAN_OPTIONS=detect_leaks=0 ctest --test-dir "$1" -j "$test_jobs" --output-on-failure --timeout 300 \
        --output-log "$ctest_log" || return 1
    sed -n 's/.*Test *#[0-9]*: \([^ ]*\) .*\*\*\*Skipped.*/\1/p' "$ctest_log" | while read -r name; do
        # The reason is in the test's output, which ctest keeps only in its log.
        reason=$(awk -v name="$name" '
            $0 ~ "^[0-9]+/[0-9]+ Test: " name "$" { inside = 1; next }
            inside && /^<end of output>/ { exit }
            inside && /^skipping / { sub(/^skipping /, ""); print }' \
            "$1/Testing/Temporary/LastTest.log")
        echo "$name in $1: ${reason:-no reason given (see $1/Testing/Temporary/LastTest.log)}" >>"$skips"
    done
    # Python's unittest: "test_name (module.Class.test_name) ... skipped 'reason'".
    awk -v dir="$1" '
        /^[0-9]+\/[0-9]+ Test: / { name = $3 }
        / \.\.\. skipped / {
            test_case = $1
            reason = $0
            sub(/.* \.\.\. skipped /, "", reason)
            print name " in " dir ", " test_case ": " reason
        }' "$1/Testing/Temporary/LastTest.log" >>"$skipped_cases"
}

# The last lines: a skipped test must not look like a pass. Under --all
# the newcomer's run of this script fails on a skipped test; a skipped
# case is only reported.
report_skips() {
    summarised=yes
    list_skips
    if [ -s "$skips" ]; then
        echo "== the other tests passed"
    elif [ -s "$skipped_cases" ]; then
        echo "== every test passed, but for the cases skipped above"
    else
        echo "== every test passed"
    fi
}

list_skips() {
    if [ -s "$skipped_cases" ]; then
        echo "== cases skipped within tests that passed:"
        sed 's/^/   /' "$skipped_cases"
    fi
    if [ -s "$skips" ]; then
        echo "== NOT every test ran; skipped, because they cannot run here:"
        sed 's/^/   /' "$skips"
    fi
}

# A stage that fails ends the script (set -e); the last lines still say
# which, and what was skipped before it.
finish() {
    status=$?
    if [ "$status" -ne 0 ] && [ -z "$summarised" ]; then
        list_skips
        echo "== FAILED: $stage (status $status), after $(( ($(date +%s) - started) / 60 )) min"
    fi
    [ -z "$busy_loops" ] || kill $busy_loops 2>/dev/null
    rm -f "$skips" "$skipped_cases"
}
trap finish EXIT

# The tests that time the bus master's waits and the simulator's echoes,
# twice more in both builds with one busy loop per core beside them: a
# bound that holds only on a quiet machine fails here, instead of once in a
# while on a busy or a small one. The loops run at nice 10: every core is
# busy, so each wakeup has to preempt one, and a bound a few milliseconds
# too tight fails as often as beside loops at nice 0; but the kernel's pty
# work and the simulator, at nice 0, still get their turn well within the
# bus master's own echo limits (31 to 38 ms) when the machine has other
# work besides.
run_under_load() {
  stage="the tests under load"
  for dir in "${prefix}plain" "${prefix}sanitize"; do
    [ -f "$dir/CTestTestfile.cmake" ] || { echo "no build in $dir: run scripts/test.sh first" >&2; return 1; }
  done
  echo "== tests under load: the bus master and the simulator beside $(nproc) busy loops"
  for _ in $(seq "$(nproc)"); do
    nice -n 10 sh -c 'while :; do :; done' &
    busy_loops="$busy_loops $!"
  done
  load_status=0
  for dir in "${prefix}plain" "${prefix}sanitize"; do
    ASAN_OPTIONS=detect_leaks=0 ctest --test-dir "$dir" -j "$jobs" -R '^(onewire|owsim)_' --repeat until-fail:2 \
        --output-on-failure --timeout 300 || load_status=1
  done
  kill $busy_loops
  busy_loops=""
  stage_done "tests under load"
  return $load_status
}

if [ "$mode" = under-load ]; then
  run_under_load
  exit 0
fi

# This machine's own builds and tests: under --all the newcomer runs them
# (below), in a fresh root of this machine's release and with no test
# skipped, so they are not run twice.
if [ "$mode" != all ]; then
  suite=$(machine_suite)
  install_missing "to build and test Vorlix" $(native_test_packages "$suite")
  generate_missing_locales "for the tests of the window's Russian texts and numbers" $(test_locales)

  variants="plain sanitize"
  [ "$mode" = sanitize-and-fuzz ] && variants=sanitize
  for variant in $variants; do
    dir=$prefix$variant
    sanitize=OFF
    [ "$variant" = sanitize ] && sanitize=ON
    stage="the $variant build ($dir)"
    cmake -S . -B "$dir" -DVORLIX_SANITIZE=$sanitize >/dev/null
    cmake --build "$dir" -j "$jobs"
    echo "== tests: $variant build"
    stage="the tests of the $variant build ($dir)"
    run_ctest "$dir"
    stage_done "$dir"
  done

  # The window's threads under ThreadSanitizer: the program closed while a
  # request to the daemon hangs (the other suites run under ASan above).
  tsan_dir=${prefix}tsan
  stage="the ThreadSanitizer build ($tsan_dir)"
  cmake -S . -B "$tsan_dir" -DVORLIX_TSAN=ON >/dev/null
  cmake --build "$tsan_dir" -j "$jobs" --target vorlix startup_test
  echo "== tests: ThreadSanitizer build"
  stage="the tests of the ThreadSanitizer build ($tsan_dir)"
  ctest --test-dir "$tsan_dir" -R '^startup_test$' --output-on-failure --timeout 300
  stage_done "$tsan_dir"

  # Fuzz targets, built with clang: a short run of the bus master over random
  # echo streams, and of the typed thresholds over random text.
  fuzz_dir=${prefix}fuzz
  stage="the fuzz build ($fuzz_dir)"
  cmake -S fuzz -B "$fuzz_dir" -DCMAKE_CXX_COMPILER=clang++ >/dev/null
  cmake --build "$fuzz_dir" -j "$jobs"

  # run_fuzz TARGET SEEDS SECONDS MAX_LEN
  run_fuzz() {
    echo "== fuzz: $1"
    stage="the fuzz run of $1"
    fuzz_work=$(mktemp -d)
    mkdir "$fuzz_work/corpus"
    fuzz_status=0
    "$fuzz_dir/$1" -max_total_time="$3" -seed=1 -timeout=10 -max_len="$4" -len_control=0 \
      -artifact_prefix="$fuzz_work/" "$fuzz_work/corpus" "$2" >"$fuzz_work/log" 2>&1 || fuzz_status=$?
    if [ "$fuzz_status" -ne 0 ]; then
      cat "$fuzz_work/log"
      cp "$fuzz_work"/crash-* "$fuzz_work"/timeout-* "$fuzz_dir/" 2>/dev/null || true
    else
      grep -E '^Done' "$fuzz_work/log"
    fi
    rm -rf "$fuzz_work"
    [ "$fuzz_status" -eq 0 ]
  }
  run_fuzz onewire_echo_fuzz fuzz/seeds 20 1024
  run_fuzz threshold_text_fuzz fuzz/threshold_seeds 10 256
  stage_done "$fuzz_dir"

  if [ "$mode" = native ]; then
    run_under_load
  fi
  report_skips
  exit 0
fi

# Every target, this machine's own again with the check that its package
# installs on a fresh system.
# amd64 first: their autopkgtest and piuparts runs, which wait mostly on
# apt and dpkg, go on beside the ARM builds.
targets="amd64:bookworm amd64:trixie arm64:bookworm armhf:bookworm arm64:trixie armhf:trixie"

# The roots, all at once: making one waits mostly on the archive and on
# dpkg, not on the processors. Each target waits only for its own, so the
# first ones build while the others are made.
echo "== build roots, beside the first targets"
mkdir -p build
# The roots need root: ask for sudo once, not in six builds at once; and
# install the makers' packages once, not with six apt-gets side by side.
[ "$(id -u)" = 0 ] && as_root="" || as_root=sudo
[ -z "$as_root" ] || sudo -v
install_missing "for the build roots (mmdebstrap), the ARM emulation (qemu) and the package checks" \
  $(root_maker_packages)
roots_pids=""
for target in $targets; do
  $as_root scripts/cross.sh --roots-only "${target%:*}" "${target#*:}" >"build/roots-$target.log" 2>&1 &
  roots_pids="$roots_pids $!:$target"
done
# The newcomer's minimal root (below), a tarball.
$as_root tests/ci/newcomer.sh --root-only >build/roots-newcomer.log 2>&1 &
roots_pids="$roots_pids $!:newcomer"

# wait_roots WHAT: until the roots of WHAT (a target, or newcomer) are
# made; fails with the maker's log when making them failed.
wait_roots() {
  stage="the roots of $1"
  for pid_what in $roots_pids; do
    [ "${pid_what#*:}" = "$1" ] || continue
    wait "${pid_what%%:*}" || { echo "== making the roots of $1 failed:"; cat "build/roots-$1.log"; return 1; }
  done
  stage_done "roots of $1"
}

# Then each target's build and tests, one after the other: each takes every
# processor. An amd64 target's autopkgtest and piuparts go on beside the
# next targets.
checks=""
for target in $targets; do
  arch=${target%:*} suite=${target#*:}
  wait_roots "$target"
  echo "== target $arch $suite"
  stage="the target $arch $suite"
  VORLIX_DEBIAN_CHECKS=later scripts/cross.sh "$arch" "$suite"
  stage_done "target $arch $suite"
  if [ "$arch" = amd64 ]; then
    echo "== autopkgtest and piuparts on $suite amd64, beside the next targets"
    # shellcheck disable=SC2046
    $as_root tests/ci/debian_checks.sh "$suite" "build/$suite-amd64" \
      $(. scripts/build_root.sh && root_path clean "$suite" amd64,arm64,armhf) \
      >"build/debian-checks-$suite.log" 2>&1 &
    checks="$checks $!:$suite"
  fi
done
stage="autopkgtest and piuparts"
failed=""
for pid_suite in $checks; do
  wait "${pid_suite%%:*}" || failed="$failed ${pid_suite#*:}"
  grep -E '^(debian checks:|[a-z-]+ PASS)' "build/debian-checks-${pid_suite#*:}.log"
done
for suite in $failed; do
  echo "== autopkgtest or piuparts failed on $suite amd64:"
  cat "build/debian-checks-$suite.log"
done
[ -z "$failed" ]
stage_done "autopkgtest and piuparts"

# The ARM makers again, side by side where binfmt_misc is not mounted, as
# on a new machine; with the roots cached a round takes seconds.
echo "== root makers side by side"
stage="the root makers side by side"
$as_root tests/ci/root_makers_side_by_side.sh 20
stage_done "root makers side by side"

# A newcomer: a fresh minimal system, a clone, the README's two commands.
wait_roots newcomer
echo "== newcomer"
stage="the newcomer"
$as_root tests/ci/newcomer.sh
stage_done "newcomer"

# The GPIO character device against the kernel's GPIO simulator, in
# virtual machines.
stage="the virtual machine tests"
scripts/vm-tests.sh
stage_done "virtual machine tests"
report_skips
