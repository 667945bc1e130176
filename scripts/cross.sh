#!/bin/sh
# Builds, tests and packages Vorlix for one Pi target:
#
#   scripts/cross.sh ARCH [SUITE]
#
# ARCH is amd64, arm64 or armhf, SUITE bookworm (default) or trixie. The
# build goes to build/SUITE-ARCH and ends with the Debian package there
# (vorlix_VERSION~debN_ARCH.deb). A target other than this machine's own is
# built in a root of its suite made with mmdebstrap (cached in
# /var/cache/vorlix-roots, or $VORLIX_ROOT_CACHE), with Debian's cross
# compiler; its tests run on the target's processor under qemu (armhf as a
# Cortex-A7, the Pi 2's: Debian's armhf is ARMv7). Needs root for the roots
# (it asks sudo when not root). With --roots-only first, it only makes the
# target's roots.
set -eu
inside=0
roots_only=0
arguments="$*"

clone=$(cd "$(dirname "$0")/.." && pwd)
self=$clone/scripts/cross.sh
. "$clone/scripts/debian_packages.sh"
. "$clone/scripts/build_root.sh"

say() { printf 'cross: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }

case ${1:-} in
    -h | --help | "")
        awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$self"
        [ -n "${1:-}" ] && exit 0
        exit 2
        ;;
    --inside) inside=1; shift ;;
    --roots-only) roots_only=1; shift ;;
esac
arch=$1
suite=${2:-bookworm}
case $arch in amd64 | arm64 | armhf) ;; *) die "unknown architecture '$arch' (amd64, arm64 or armhf)" ;; esac
clang_runtime_package "$suite" >/dev/null || exit 2
build=build/$suite-$arch
# A Pi with little memory builds with fewer jobs than it has cores.
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

# The packages of a build root: this suite's cross compiler and the target's
# development packages as multiarch, the native test tools, qemu, and the
# native compiler for the end-to-end tests' simulated adapter. A native root
# (amd64) also holds the sanitizer and fuzz toolchain.
root_packages() {
    case $arch in
        amd64) native_test_packages "$suite"; return ;;
        arm64) cross_compiler=g++-aarch64-linux-gnu ;;
        armhf) cross_compiler=g++-arm-linux-gnueabihf ;;
    esac
    echo "g++ $cross_compiler qemu-user-static $(build_packages "$arch") $(test_tool_packages)"
}

# A minimal root of the suite with every target architecture enabled: the
# package test asks its apt whether a package would install on a fresh
# system of its suite.
clean_root() {
    make_root clean "$suite" amd64,arm64,armhf
}

build_inside() {
    cd "$clone"
    set -- -DVORLIX_INSTALL_CHECK_ROOT="$check_root"
    [ "$arch" = amd64 ] || set -- "$@" --toolchain "$clone/cmake/toolchain-$arch.cmake"
    say "configuring $build"
    cmake -S . -B "$build" "$@" >/dev/null
    say "building $build"
    cmake --build "$build" -j "$jobs" >"$build/build.log" 2>&1 ||
        { tail -60 "$build/build.log" >&2; die "the $suite $arch build failed (log: $build/build.log)"; }
    if grep -q 'warning:' "$build/build.log"; then
        grep -A3 'warning:' "$build/build.log" >&2
        die "the $suite $arch build has warnings (log: $build/build.log)"
    fi
    say "tests: $suite $arch"
    # Programs that tests start through scripts reach qemu through binfmt_misc,
    # which takes the processor from the environment.
    [ "$arch" = amd64 ] ||
        export QEMU_CPU="$(sed -n 's/^set(VORLIX_QEMU_CPU \(.*\))$/\1/p' "cmake/toolchain-$arch.cmake")"
    ASAN_OPTIONS=detect_leaks=0 ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 900
    (cd "$build" && cpack -G DEB >/dev/null)
    say "package: $(ls "$build"/vorlix_*.deb)"
    # The sanitizer and fuzz builds stay on this processor, on every suite
    # (on this machine's own suite scripts/test.sh makes them).
    if [ "$inside" = 1 ] && [ "$arch" = amd64 ]; then
        VORLIX_BUILD_PREFIX="$build-" "$clone/scripts/test.sh" --sanitize-and-fuzz
    fi
}

if [ "$inside" = 1 ]; then
    check_root=$3
    build_inside
    exit 0
fi

if [ "$(id -u)" != 0 ]; then
    command -v sudo >/dev/null 2>&1 || die "the build roots need root: run this as root"
    say "the build roots need root: running through sudo"
    # shellcheck disable=SC2086
    exec sudo "$self" $arguments
fi
[ "$(dpkg --print-architecture)" = amd64 ] || die "cross builds run on an amd64 Debian machine"
install_missing "for the build roots (mmdebstrap) and the ARM emulation (qemu)" $(root_maker_packages)
[ "$arch" = amd64 ] || register_binfmt "$arch"
check_root=$(clean_root)

if [ "$arch" = amd64 ] && [ "$suite" = "$(machine_suite)" ]; then
    # This machine is the target: no build root.
    [ "$roots_only" = 1 ] && exit 0
    install_missing "to build and test Vorlix" $(native_test_packages "$suite")
    generate_missing_locales "for the tests of the window's Russian texts and numbers" $(test_locales)
    build_inside
else
    archs=amd64
    [ "$arch" = amd64 ] || archs=amd64,$arch
    # shellcheck disable=SC2046
    root=$(make_root build "$suite" "$archs" $(root_packages))
    [ "$roots_only" = 1 ] && exit 0
    in_root "$root" "$self" --inside "$arch" "$suite" "$check_root"
fi
