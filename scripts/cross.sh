#!/bin/sh
# Builds, tests and packages Vorlix for one Pi target:
#
#   scripts/cross.sh ARCH [SUITE]
#
# ARCH is amd64, arm64 or armhf, SUITE bookworm (default) or trixie. The
# packages are made with dpkg-buildpackage from a copy of the tree in
# build/SUITE-ARCH/vorlix and end up beside it in build/SUITE-ARCH
# (vorlix_VERSION~debN_ARCH.deb, vorlix-check_..., and their -dbgsym
# packages); then every test runs on that build, and the package test
# checks the packages with lintian and hardening-check and installs them in
# a fresh root of the suite. A target other than this machine's own is
# built in a root of its suite made with mmdebstrap (cached in
# /var/cache/vorlix-roots, or $VORLIX_ROOT_CACHE), with Debian's cross
# compiler (dpkg-buildpackage -a ARCH); its tests run on the target's
# processor under qemu (armhf as a Cortex-A7, the Pi 2's: Debian's armhf is
# ARMv7). Needs root for the roots (it asks sudo when not root). With
# --roots-only first, it only makes the target's roots.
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
# development packages as multiarch, the native test tools, qemu, the
# native compiler for the end-to-end tests' simulated adapter, and the
# package tools. A native root (amd64) also holds the sanitizer and fuzz
# toolchain.
root_packages() {
    case $arch in
        amd64) echo "$(native_test_packages "$suite") $(package_tool_packages)"; return ;;
        arm64) cross_compiler=g++-aarch64-linux-gnu ;;
        armhf) cross_compiler=g++-arm-linux-gnueabihf ;;
    esac
    echo "$cross_compiler qemu-user-static $(build_packages "$arch") $(test_tool_packages)" \
        "$(package_tool_packages)"
}

# The processor the tests run on: a Pi 3's Cortex-A53 for arm64, a Pi 2's
# Cortex-A7 for armhf (Thumb-2, VFPv3-D16, as Debian's armhf asks).
qemu_cpu() {
    case $arch in
        arm64) echo cortex-a53 ;;
        armhf) echo cortex-a7 ;;
    esac
}

# A minimal root of the suite with every target architecture enabled: the
# package test asks its apt whether a package would install on a fresh
# system of its suite.
clean_root() {
    make_root clean "$suite" amd64,arm64,armhf
}

build_inside() {
    cd "$clone"
    # dpkg-buildpackage builds inside the source tree and leaves the packages
    # beside it: each target builds a copy of its own.
    rm -rf "$build"
    mkdir -p "$build/vorlix"
    tar -C "$clone" --anchored --exclude=./.git --exclude='./build*' -cf - . | tar -C "$build/vorlix" -xf -
    set -- -us -uc -b
    if [ "$arch" != amd64 ]; then
        set -- "$@" -a "$arch"
        # The cross compiler, named as dpkg-architecture expects it.
        triplet=$(dpkg-architecture -a "$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)
        export CC="$triplet-gcc" CXX="$triplet-g++"
    fi
    say "building $build with dpkg-buildpackage"
    # The tests run below, from this script: dpkg-buildpackage skips them in
    # a cross build, and they need what this script gives them (qemu's
    # processor, the clean root).
    (cd "$build/vorlix" && DEB_BUILD_OPTIONS="nocheck parallel=$jobs" dpkg-buildpackage "$@") \
        >"$build/build.log" 2>&1 ||
        { tail -60 "$build/build.log" >&2; die "the $suite $arch build failed (log: $build/build.log)"; }
    # Two warnings of dpkg-shlibdeps come from the release, not the build, and
    # the dependencies it writes are right all the same: on armhf,
    # libstdc++6's symbols file lacks __aeabi_atexit, which ARM's C++ ABI
    # calls for every static object's destructor (the library has it since
    # its version node CXXABI_ARM_1.3.3, GCC 4.4, which the file lists); on
    # trixie, libc6 diverts the dynamic loader for the merged /usr, which an
    # arm64 program needs itself when its stack is protected (the loader
    # holds __stack_chk_guard there).
    accepted='^dpkg-shlibdeps: warning: (.* unresolvable reference to symbol __aeabi_atexit@CXXABI_ARM_1\.3\.3: .*|diversions involved - output may be incorrect)$'
    accepted="$accepted|^ diversion by libc6 (from|to): /lib/ld-linux[^ ]*\$"
    if grep -E 'warning:|^ diversion by ' "$build/build.log" | grep -Eqv "$accepted"; then
        grep -A3 'warning:' "$build/build.log" >&2
        die "the $suite $arch build has warnings (log: $build/build.log)"
    fi
    say "packages: $(cd "$build" && echo *.deb)"
    say "tests: $suite $arch"
    # Programs that tests start directly or through scripts reach qemu
    # through binfmt_misc, which takes the processor from the environment.
    [ "$arch" = amd64 ] || export QEMU_CPU="$(qemu_cpu)"
    ASAN_OPTIONS=detect_leaks=0 ctest --test-dir "$build"/vorlix/obj-* -j "$jobs" --output-on-failure --timeout 900
    say "package test: $suite $arch"
    python3 tests/e2e/test_package.py --packages "$build" --architecture "$arch" \
        --fresh-root "$check_root" --apt-archives "$ROOT_CACHE/debs-$suite-$arch"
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
    install_missing "to build, test and package Vorlix" $(native_test_packages "$suite") $(package_tool_packages)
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
