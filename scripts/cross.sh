#!/bin/sh
# Builds, tests and packages Vorlix for one Pi target:
#
#   scripts/cross.sh ARCH [SUITE]     build, test, package
#   scripts/cross.sh --roots-only ARCH [SUITE]
#                                     only make the target's roots
#   scripts/cross.sh --help           this text
#
# ARCH is amd64, arm64 or armhf, SUITE bookworm (default) or trixie. The
# packages are made with dpkg-buildpackage from a copy of the tree in
# build/SUITE-ARCH/vorlix and end up beside it in build/SUITE-ARCH
# (vorlix_VERSION~debN_ARCH.deb, vorlix-check_..., and their -dbgsym
# packages). Every target is built in a root of its suite made with
# mmdebstrap:
#
#   amd64   a root with only build-essential and the Build-Depends, as
#           Debian's build daemons have it: the full package build runs
#           the tests itself (dh_auto_test, the same suite as
#           scripts/test.sh); then the package test (lintian,
#           hardening-check, an install in a fresh root of the suite),
#           autopkgtest and piuparts (tests/ci/debian_checks.sh), and on a
#           suite other than this machine's the sanitizer and fuzz builds
#           (scripts/test.sh --sanitize-and-fuzz; on this machine's suite
#           scripts/test.sh makes them)
#   arm64, armhf  Debian's cross compiler (dpkg-buildpackage -a ARCH); the
#           tests run on the target's processor under qemu (armhf as a
#           Cortex-A7, the Pi 2's: Debian's armhf is ARMv7), then the
#           package test
#
# It runs as the user who starts it; only what needs root goes through
# sudo (installing the Debian packages that make the roots, registering
# qemu with binfmt_misc, making and entering the roots, and the tests that
# mount or install in a root of their own). The build inside a root runs
# as that user, and what the tests as root leave in build/ is handed back
# to the user: the clone holds nothing root-owned afterwards.
#
# Environment:
#   VORLIX_ROOT_CACHE   where the roots are cached (default
#                       /var/cache/vorlix-roots, outside the clone)
#   CMAKE_BUILD_PARALLEL_LEVEL  jobs for the builds (default: as many as
#                       there are cores); twice as many tests run side by
#                       side, and the amd64 package build, which runs its
#                       tests at its own level, compiles at that level too
#   VORLIX_DEBIAN_CHECKS=later  no autopkgtest and piuparts on amd64 (the
#                       caller runs tests/ci/debian_checks.sh itself, as
#                       scripts/test.sh --all does beside the next target)
#
# Used by this script itself: --inside STEP ARCH SUITE CHECK_ROOT runs one
# step in a root it entered (STEP build: the package build as the user,
# then the tests that need root; test: on ARM the build and its tests, then
# the package test; sanitize-and-fuzz); VORLIX_USER (UID:GID) names the
# user the build runs as.
set -eu

clone=$(cd "$(dirname "$0")/.." && pwd)
self=$clone/scripts/cross.sh
. "$clone/scripts/debian_packages.sh"
. "$clone/scripts/build_root.sh"

say() { printf 'cross: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }
usage() { awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$self"; }

mode=all
step=""
case ${1:-} in
    -h | --help) usage; exit 0 ;;
    "") usage >&2; exit 2 ;;
    --inside) mode=inside; step=${2:?}; shift 2 ;;
    --roots-only) mode=roots; shift ;;
    --enter) mode=enter; shift ;;
esac
arch=${1:?}
suite=${2:-bookworm}
case $arch in amd64 | arm64 | armhf) ;; *) die "unknown architecture '$arch' (amd64, arm64 or armhf)" ;; esac
clang_runtime_package "$suite" >/dev/null || exit 2
build=build/$suite-$arch
# A Pi with little memory builds with fewer jobs than it has cores.
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

# The packages of a target's root of tools: this suite's cross compiler
# and the target's development packages as multiarch, the native test
# tools, qemu, the native compiler for the end-to-end tests' simulated
# adapter, and the package tools. The amd64 one also holds the sanitizer
# and fuzz toolchain.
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

# The roots of the target (made when not cached), as variables: check_root,
# a minimal root of the suite with every target architecture enabled (the
# package test asks its apt whether a package would install on a fresh
# system of its suite); tools_root; and for amd64 buildd_root.
make_roots() {
    [ "$arch" = amd64 ] || register_binfmt "$arch"
    check_root=$(make_root clean "$suite" amd64,arm64,armhf)
    archs=amd64
    [ "$arch" = amd64 ] || archs=amd64,$arch
    # shellcheck disable=SC2046
    tools_root=$(make_root build "$suite" "$archs" $(root_packages))
    buildd_root=""
    # shellcheck disable=SC2046
    [ "$arch" != amd64 ] || buildd_root=$(make_root buildd "$suite" amd64 $(build_depends "$clone"))
}

# as_user COMMAND...: in a root, as the user the build is for.
as_user() {
    uid=${VORLIX_USER%:*} gid=${VORLIX_USER#*:}
    if [ "$uid" = 0 ]; then
        "$@"
    else
        HOME=$clone/$build/home setpriv --reuid="$uid" --regid="$gid" --clear-groups -- "$@"
    fi
}

# The copy of the tree that dpkg-buildpackage builds in (it leaves the
# packages beside it): each target builds a copy of its own.
copy_tree() {
    cd "$clone"
    rm -rf "$build"
    mkdir -p "$build/vorlix" "$build/home"
    tar -C "$clone" --anchored --exclude=./.git --exclude='./build*' -cf - . | tar -C "$build/vorlix" -xf -
}

package_build() {
    cd "$clone"
    set -- -us -uc -b
    # dh_auto_test runs as many tests side by side as the build's jobs; the
    # tests mostly wait (see scripts/test.sh), so twice the cores.
    options="parallel=$((jobs * 2))"
    if [ "$arch" != amd64 ]; then
        set -- "$@" -a "$arch"
        # The cross compiler, named as dpkg-architecture expects it.
        triplet=$(dpkg-architecture -a "$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)
        export CC="$triplet-gcc" CXX="$triplet-g++"
        # dpkg-buildpackage skips the tests of a cross build: they run
        # after it, on qemu's processor.
        options="nocheck $options"
    fi
    say "building $build with dpkg-buildpackage (DEB_BUILD_OPTIONS=$options)"
    (cd "$build/vorlix" && as_user env DEB_BUILD_OPTIONS="$options" dpkg-buildpackage "$@") \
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
}

# ctest on the package build's tree, as root.
run_ctest() {
    ASAN_OPTIONS=detect_leaks=0 ctest --test-dir "$clone/$build"/vorlix/obj-* -j "$((jobs * 2))" --output-on-failure \
        --timeout 900 "$@"
}

inside() {
    cd "$clone"
    case $step in
        build)
            package_build
            # The build's tests ran as the user, as on Debian's build
            # daemons; those that mount in a namespace of their own skipped
            # there (unless the user is root), and run here.
            if [ "$arch" = amd64 ] && [ "${VORLIX_USER%:*}" != 0 ]; then
                say "tests that need root: $suite $arch"
                run_ctest -L needs-root
            fi
            ;;
        test)
            if [ "$arch" != amd64 ]; then
                package_build
                say "tests: $suite $arch"
                # Programs that tests start directly or through scripts reach
                # qemu through binfmt_misc, which takes the processor from the
                # environment.
                QEMU_CPU=$(qemu_cpu)
                export QEMU_CPU
                # The dialogs' stacking on real desktops (label desktop) is
                # the compositor's and GTK's: it runs natively, on the amd64
                # targets and in the newcomer's run, not once more under
                # qemu beside a native compositor.
                run_ctest -LE desktop
            fi
            say "package test: $suite $arch"
            python3 tests/e2e/test_package.py --packages "$build" --architecture "$arch" \
                --fresh-root "$check_root" --apt-archives "$ROOT_CACHE/debs-$suite-$arch"
            ;;
        sanitize-and-fuzz)
            # As root, for the tests that mount.
            VORLIX_BUILD_PREFIX="$build-" "$clone/scripts/test.sh" --sanitize-and-fuzz
            ;;
        *) die "unknown step $step" ;;
    esac
}

# The tests as root leave their logs in the build: back to the user.
hand_back() {
    [ "${VORLIX_USER%:*}" = 0 ] || chown -R "$VORLIX_USER" "$clone/$build" "$clone/$build"-* 2>/dev/null || true
}

case $mode in
    inside)
        check_root=$3
        trap hand_back EXIT
        inside
        exit 0
        ;;
    roots | enter)
        [ "$(id -u)" = 0 ] || die "--$mode needs root"
        [ "$(dpkg --print-architecture)" = amd64 ] || die "cross builds run on an amd64 Debian machine"
        make_roots
        [ "$mode" = roots ] && exit 0
        : "${VORLIX_USER:=${SUDO_UID:-0}:${SUDO_GID:-0}}"
        export VORLIX_USER
        if [ "$arch" = amd64 ]; then
            in_root "$buildd_root" "$self" --inside build "$arch" "$suite" "$check_root"
        fi
        in_root "$tools_root" "$self" --inside test "$arch" "$suite" "$check_root"
        # The sanitizer and fuzz builds stay on this processor (on this
        # machine's own suite scripts/test.sh makes them).
        if [ "$arch" = amd64 ] && [ "$suite" != "$(machine_suite)" ]; then
            in_root "$tools_root" "$self" --inside sanitize-and-fuzz "$arch" "$suite" "$check_root"
        fi
        if [ "$arch" = amd64 ] && [ "${VORLIX_DEBIAN_CHECKS:-}" != later ]; then
            "$clone/tests/ci/debian_checks.sh" "$suite" "$clone/$build" "$check_root"
        fi
        exit 0
        ;;
esac

# The user's part: the packages that make the roots, the copy of the tree;
# then the rest as root.
[ "$(dpkg --print-architecture)" = amd64 ] || die "cross builds run on an amd64 Debian machine"
install_missing "for the build roots (mmdebstrap), the ARM emulation (qemu) and the package checks" \
    $(root_maker_packages)
copy_tree
if [ "$(id -u)" = 0 ]; then
    exec "$self" --enter "$arch" "$suite"
fi
command -v sudo >/dev/null 2>&1 || die "the build roots need root, and there is no sudo: run this as root"
say "the build roots need root: making and entering them through sudo"
exec sudo VORLIX_USER="$(id -u):$(id -g)" ${VORLIX_ROOT_CACHE:+VORLIX_ROOT_CACHE="$VORLIX_ROOT_CACHE"} \
    ${VORLIX_DEBIAN_CHECKS:+VORLIX_DEBIAN_CHECKS="$VORLIX_DEBIAN_CHECKS"} \
    ${CMAKE_BUILD_PARALLEL_LEVEL:+CMAKE_BUILD_PARALLEL_LEVEL="$CMAKE_BUILD_PARALLEL_LEVEL"} \
    "$self" --enter "$arch" "$suite"
