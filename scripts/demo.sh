#!/bin/sh
# Vorlix on a simulated bus: four sensors whose temperatures drift slowly
# (two of them across the 90.0 threshold, so their outputs switch), a
# stand-in pigpio daemon, and the real program on your display.
#
#   scripts/demo.sh                      run on the current X display
#   scripts/demo.sh --headless [FILE]    run under Xvfb, save a screenshot
#                                        (default build/demo/screenshot.png)
#
# The simulated adapter is offered as /dev/ttyOW0. So that nothing in the
# machine's /dev changes, the demo gives itself a private /dev in a mount
# namespace of its own: that needs root (sudo) or unprivileged user
# namespaces. Everything stops when the window is closed.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/debian_packages.sh"
build=$root/build/demo
self=$root/scripts/demo.sh
# The window's title: the program's name and the version of CMakeLists.txt.
window_title="Vorlix $(sed -n 's/^project(vorlix VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"

say() { printf 'demo: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }

# Sensors: ROM code in bus order (family byte first), start temperature,
# drift in degC per second; the drift turns round every TURN_SECONDS.
SENSORS="
28FF4C6A001603AF 88.5 0.1
2802A1B3C4D500FD 91.0 -0.1
28114477AA990047 21.5 0.02
10C5D62E02080011 36.0 0.05
"
TURN_SECONDS=20

# Under sudo the build stays the invoking user's.
as_user() {
    if [ "$(id -u)" = 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
        runuser -u "$SUDO_USER" -- "$@"
    else
        "$@"
    fi
}

build_what_is_missing() {
    install_missing "to build and run the demo" $(demo_packages "$(machine_suite)") "$@" ||
        die "the Debian packages the demo needs are not installed"
    as_user mkdir -p "$build"
    log=$(mktemp /tmp/vorlix-demo-build.XXXXXX)
    if [ ! -f "$build/CMakeCache.txt" ]; then
        say "configuring $build"
        as_user cmake -S "$root" -B "$build" >"$log" 2>&1 ||
            { cat "$log" >&2; die "cmake could not configure the build (log: $log)"; }
    fi
    say "building vorlix and the bus simulator"
    as_user cmake --build "$build" --target vorlix owsim_cli -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" >"$log" 2>&1 ||
        { tail -40 "$log" >&2; die "the build failed (log: $log)"; }
    rm -f "$log"
}

# A private mount namespace: as root a plain one, otherwise one inside a
# user namespace where this user is root (mount, but no mknod).
enter_namespace() {
    export VORLIX_DEMO_STAGE=inside
    command -v unshare >/dev/null 2>&1 ||
        die "unshare (package util-linux), which makes the demo's private /dev, is not installed"
    if [ "$(id -u)" = 0 ]; then
        error=$(unshare --mount --propagation private true 2>&1) &&
            exec unshare --mount --propagation private "$self" "$@"
        # Root without the right to mount: a container or a restricted chroot.
        die "the simulated adapter goes into a private /dev in a mount namespace of its own, and" \
            "even root may not make one here ($error). Sudo cannot help: run the demo on the" \
            "machine itself, in a virtual machine, or in a container allowed to mount (e.g. docker --privileged)."
    fi
    error=$(unshare --user --map-root-user --mount --propagation private true 2>&1) &&
        exec unshare --user --map-root-user --mount --propagation private "$self" "$@"
    if command -v sudo >/dev/null 2>&1; then
        die "the simulated adapter goes into a private /dev in a mount namespace of its own, and" \
            "this kernel lets only root make one ($error): run the demo with sudo"
    fi
    die "the simulated adapter goes into a private /dev in a mount namespace of its own, and" \
        "this kernel lets only root make one ($error); there is no sudo here: run the demo as root"
}

# A tmpfs over /dev with the few devices the demo needs, the machine's own
# null, zero and urandom bound in, and a devpts instance of its own for the
# simulator's pty.
private_dev() {
    new=$(mktemp -d /tmp/vorlix-demo-dev.XXXXXX)
    mount -t tmpfs -o mode=755 vorlix-demo-dev "$new"
    for name in null zero random urandom; do
        : >"$new/$name"
        mount --bind "/dev/$name" "$new/$name"
    done
    mkdir "$new/pts" "$new/shm"
    mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$new/pts"
    ln -s pts/ptmx "$new/ptmx"
    mount -t tmpfs -o mode=1777 vorlix-demo-shm "$new/shm"
    mount --rbind "$new" /dev
    umount -l "$new"
    rmdir "$new"
}

drift_commands() {
    sign=1
    while :; do
        echo "$SENSORS" | while read -r rom start rate; do
            [ -n "$rom" ] || continue
            echo "drift $rom $(awk "BEGIN { print $sign * $rate }")"
        done
        sleep "$TURN_SECONDS"
        sign=$((-sign))
    done
}

start_hardware() {
    work=$(mktemp -d /tmp/vorlix-demo.XXXXXX)
    pids=""
    trap 'stop_hardware' EXIT
    trap 'exit 1' INT TERM HUP

    set -- --link /dev/ttyOW0
    for rom_start in $(echo "$SENSORS" | awk 'NF { print $1 "=" $2 }'); do
        case $rom_start in
            10*) set -- "$@" --ds18s20 "$rom_start" ;;
            *) set -- "$@" --ds18b20 "$rom_start" ;;
        esac
    done
    # Both read commands from fifos that this shell holds open, so that
    # they also end when it ends.
    mkfifo "$work/owsim.in" "$work/pigpiod.in"
    "$build/tools/owsim/owsim" "$@" <"$work/owsim.in" >"$work/owsim.out" 2>&1 &
    pids="$pids $!"
    python3 "$root/tools/fake_pigpiod.py" <"$work/pigpiod.in" >"$work/pigpiod.out" 2>&1 &
    pids="$pids $!"
    exec 3>"$work/owsim.in" 4>"$work/pigpiod.in"
    drift_commands >&3 &
    pids="$pids $!"

    for _ in $(seq 50); do
        [ -L /dev/ttyOW0 ] && [ -s "$work/pigpiod.out" ] && break
        sleep 0.1
    done
    [ -L /dev/ttyOW0 ] || die "the bus simulator did not start: $(cat "$work/owsim.out")"
    port=$(sed -n 's/.*"port": *\([0-9]*\).*/\1/p' "$work/pigpiod.out" | head -1)
    [ -n "$port" ] || die "the stand-in pigpio daemon did not start: $(cat "$work/pigpiod.out")"
    export PIGPIO_ADDR=127.0.0.1 PIGPIO_PORT="$port"
    say "simulated adapter on /dev/ttyOW0 ($(head -1 "$work/owsim.out")), pigpio stand-in on port $port"
}

stop_hardware() {
    exec 3>&- 4>&-
    for pid in $pids; do
        kill "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    rm -rf "$work"
}

# Without a window manager the window sits at its requested place, the
# middle of the screen, so the gadgets are found from its geometry.
drive_and_screenshot() {
    shot=$1
    for _ in $(seq 100); do
        wid=$(xdotool search --name "^$window_title\$" 2>/dev/null | head -1) && [ -n "$wid" ] && break
        sleep 0.1
    done
    [ -n "${wid:-}" ] || die "the window did not appear"
    sleep 1
    eval "$(xdotool getwindowgeometry --shell "$wid")"
    # Open the port selector, take its first entry, then search.
    xdotool mousemove $((X + 110)) $((Y + 20)) click 1
    sleep 0.5
    xdotool key Down Return
    sleep 0.5
    xdotool mousemove $((X + 245)) $((Y + 22)) click 1
    sleep 0.5
    # Over a table row the pointer would highlight it: move it away.
    xdotool mousemove 0 0
    sleep 4
    import -window "$wid" "$shot"
    say "screenshot saved to $shot"
    kill "$vorlix_pid"
}

run_inside() {
    private_dev
    start_hardware
    if [ -n "${VORLIX_DEMO_SHOT:-}" ]; then
        NO_AT_BRIDGE=1 "$build/app/vorlix" &
        vorlix_pid=$!
        drive_and_screenshot "$VORLIX_DEMO_SHOT"
        wait "$vorlix_pid" 2>/dev/null || true
    else
        say "pick ttyOW0 in the port box, press the search button; close the window to stop"
        NO_AT_BRIDGE=1 "$build/app/vorlix" || true
    fi
}

case ${VORLIX_DEMO_STAGE:-} in
    inside)
        run_inside
        exit 0
        ;;
esac

case ${1:-} in
    --headless)
        # Xvfb for the display, xdotool for the clicks, imagemagick for the shot.
        build_what_is_missing xvfb xauth xdotool imagemagick
        shot=${2:-$build/screenshot.png}
        case $shot in /*) ;; *) shot=$(pwd)/$shot ;; esac
        export VORLIX_DEMO_SHOT="$shot"
        export VORLIX_DEMO_STAGE=headless
        exec xvfb-run -a -s "-screen 0 1024x600x24 -nolisten tcp" "$self" --headless-inside
        ;;
    --headless-inside)
        [ "${VORLIX_DEMO_STAGE:-}" = headless ] || die "internal option"
        enter_namespace
        ;;
    "")
        [ -n "${DISPLAY:-}" ] ||
            die "no X display: run this on the Pi's desktop, or use scripts/demo.sh --headless for a screenshot"
        build_what_is_missing
        if [ -z "${XAUTHORITY:-}" ] && [ -n "${SUDO_USER:-}" ]; then
            home=$(getent passwd "$SUDO_USER" | cut -d: -f6)
            [ -f "$home/.Xauthority" ] && export XAUTHORITY="$home/.Xauthority"
        fi
        enter_namespace
        ;;
    -h|--help)
        sed -n '2,13p' "$self" | sed 's/^# \{0,1\}//'
        ;;
    *)
        die "unknown option $1 (see scripts/demo.sh --help)"
        ;;
esac
