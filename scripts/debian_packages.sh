# The Debian packages that building and testing Vorlix need, per suite,
# and installing the missing ones. Sourced by the scripts beside it.
#
# Suites: bookworm (Debian 12) and trixie (Debian 13), also as Raspberry Pi
# OS. Where the suites name a package differently, the functions take the
# suite as their first argument.

machine_suite() {
    (. /etc/os-release && printf '%s' "${VERSION_CODENAME:-}")
}

# The clang runtime with the sanitizer and libFuzzer libraries.
clang_runtime_package() {
    case $1 in
        bookworm) echo libclang-rt-14-dev ;;
        trixie) echo libclang-rt-19-dev ;;
        *) echo "unknown suite '$1' (bookworm or trixie)" >&2; return 1 ;;
    esac
}

# Building the program and its tests; ARCH adds a multiarch suffix (":arm64").
build_packages() {
    suffix=${1:+:$1}
    echo "libgtk-3-dev$suffix libx11-dev$suffix libxtst-dev$suffix libpigpiod-if-dev$suffix" \
         "libgtest-dev$suffix libgmock-dev$suffix pkg-config$suffix"
}

# What runs the tests beside the program: the X server, the accessibility
# bus and its Python client, mount for the end-to-end tests' private /dev;
# the desktops the dialogs are tried on (a window manager, a compositor
# with Xwayland) and what keeps their screenshots.
test_tool_packages() {
    echo "cmake make pkg-config python3 xvfb xauth xdotool dbus dbus-x11 at-spi2-core" \
         "python3-pyatspi python3-xlib mount locales openbox weston xwayland imagemagick"
}

# What makes the Debian packages (debian/control's build dependencies are
# the two lists above) and checks them: lintian, and hardening-check from
# devscripts.
package_tool_packages() {
    echo "build-essential debhelper lintian devscripts"
}

# The native suite of scripts/test.sh: plain, sanitizer and fuzz builds.
native_test_packages() {
    runtime=$(clang_runtime_package "$1") || return 1
    echo "build-essential g++ clang $runtime $(build_packages) $(test_tool_packages)"
}

# What makes the build roots (mmdebstrap), runs ARM programs (qemu) and
# tests the packages in roots of their own (autopkgtest, piuparts).
root_maker_packages() {
    echo "mmdebstrap qemu-user-static arch-test util-linux autopkgtest piuparts"
}

# The demo: the program, the bus simulator, the stand-in daemon.
demo_packages() {
    echo "build-essential cmake make pkg-config python3 util-linux mount $(build_packages)"
}

# Packages of the list that are not installed (ARCH-qualified names as dpkg knows them).
missing_of() {
    missing=""
    for package in "$@"; do
        status=$(dpkg-query -W -f '${db:Status-Status}' "$package" 2>/dev/null) || status=""
        [ "$status" = installed ] || missing="$missing $package"
    done
    printf '%s' "${missing# }"
}

# choose_as_root BY_HAND: sets as_root to what runs a command as root (nothing
# when root, else sudo, saying it may ask for a password); when neither
# works, says what to do BY_HAND instead and fails.
choose_as_root() {
    if [ "$(id -u)" = 0 ]; then
        as_root=""
    elif command -v sudo >/dev/null 2>&1; then
        as_root=sudo
        echo "   (through sudo: it may ask for your password)" >&2
    else
        echo "not root and no sudo: $1" >&2
        return 1
    fi
}

# install_missing WHY PACKAGE...: installs those not yet there with
# apt-get, through sudo when not root, and says which and why first.
install_missing() {
    why=$1
    shift
    missing=$(missing_of "$@")
    [ -n "$missing" ] || return 0
    echo "== installing Debian packages $why: $missing" >&2
    choose_as_root "install them as root with apt-get install $missing" || return 1
    # Other package managers may hold the lock for a while: wait for it.
    $as_root env DEBIAN_FRONTEND=noninteractive apt-get -q -o DPkg::Lock::Timeout=600 -o Acquire::Retries=5 update >&2 &&
        # shellcheck disable=SC2086
        $as_root env DEBIAN_FRONTEND=noninteractive apt-get -q -y -o DPkg::Lock::Timeout=600 -o Acquire::Retries=5 \
            install $missing >&2
}

# The locales the tests need beside C.UTF-8: the window's Russian texts and
# number formats.
test_locales() {
    echo ru_RU.UTF-8
}

# generate_missing_locales WHY LOCALE...: generates those not yet there
# (enabled in /etc/locale.gen, then locale-gen), through sudo when not
# root, and says which and why first. Needs the locales package.
generate_missing_locales() {
    why=$1
    shift
    missing=""
    for wanted in "$@"; do
        # locale -a spells UTF-8 as utf8.
        spelled=$(echo "$wanted" | sed 's/\.UTF-8$/.utf8/')
        locale -a 2>/dev/null | grep -qx "$spelled" || missing="$missing $wanted"
    done
    missing=${missing# }
    [ -n "$missing" ] || return 0
    echo "== generating locales $why: $missing" >&2
    choose_as_root "as root, enable $missing in /etc/locale.gen and run locale-gen" || return 1
    for wanted in $missing; do
        # Uncommented where listed, added where not.
        $as_root sed -i "s/^# *\($wanted\( \|\$\)\)/\1/" /etc/locale.gen
        grep -q "^$wanted\( \|\$\)" /etc/locale.gen ||
            echo "$wanted ${wanted#*.}" | $as_root tee -a /etc/locale.gen >/dev/null
    done
    $as_root locale-gen >&2
}
