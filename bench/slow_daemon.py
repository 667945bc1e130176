#!/usr/bin/env python3
"""The window with a pigpio daemon that answers every request late: the real
program, the simulated bus and the fake pigpio daemon behind
tools/slow_proxy.py, which passes each reply on 150-250 ms late, as a
daemon on another Pi does over Wi-Fi or a VPN.

    slow_daemon.py --vorlix BIN --owsim BIN --pigpiod SCRIPT --proxy SCRIPT
                   [--seconds N] [--delay-ms LOW-HIGH]

Run it as root under tests/support/with_display.sh (bench/slow_daemon.sh
does): it re-executes itself in a private mount namespace with its own
/dev, as the end-to-end tests do. The proxy listens on this machine's own
address on the network where it has one (the daemon then counts as away
from this machine), else on loopback.

Three sensors; one of them is moved across its threshold every few
seconds. Measured: the start-up until the main window is there; how long
each call through the accessibility bus takes, which the window's main
loop answers (every 50 ms throughout); how long after a change of
temperature the daemon's pin and the row's state column follow; how long
the program takes to end once its window is closed.
"""

import argparse
import json
import os
import socket
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402
from harness import BusSimulator, FakeDaemon, HarnessError, Vorlix, make_rom, private_dev  # noqa: E402

PORT_NAME = "ttyOW0"
HOT = make_rom(0x28, 0x00000000A101)
COLD = make_rom(0x28, 0x00000000A202)
MOVED = make_rom(0x28, 0x00000000A303)
THRESHOLD = 90.0
MOVE_EVERY_S = 4.0
PROBE_EVERY_S = 0.05


def own_address():
    """This machine's address on its network, or None."""
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        probe.connect(("10.255.255.255", 1))
        address = probe.getsockname()[0]
    except OSError:
        address = None
    finally:
        probe.close()
    return None if address is None or address.startswith("127.") else address


def retried(action, *args):
    """True when action ran through, False when it failed and may be tried again."""
    try:
        action(*args)
        return True
    except Exception:
        return False


def spread(values):
    if not values:
        return "none"
    values = sorted(values)
    p95 = values[min(len(values) - 1, int(0.95 * len(values)))]
    return (f"{len(values)} samples: median {statistics.median(values) * 1000:.0f} ms, "
            f"95th percentile {p95 * 1000:.0f} ms, max {values[-1] * 1000:.0f} ms")


def run(args):
    sim = BusSimulator(args.owsim, PORT_NAME, [(HOT, 95.0), (COLD, 20.0), (MOVED, 20.0)])
    daemon = FakeDaemon(args.pigpiod)
    proxy = subprocess.Popen([sys.executable, args.proxy, "--to", f"127.0.0.1:{daemon.port}",
                              "--delay-ms", args.delay_ms, "--seed", "1"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    vorlix = None
    try:
        proxy_port = json.loads(proxy.stdout.readline())["port"]
        host = own_address() or "127.0.0.1"
        print(f"daemon at {host}:{proxy_port}, every reply {args.delay_ms} ms late")
        started = time.monotonic()
        vorlix = Vorlix(args.vorlix, {"PIGPIO_ADDR": host, "PIGPIO_PORT": str(proxy_port)})
        vorlix.wait_main_window(timeout=60)
        print(f"start-up until the main window: {time.monotonic() - started:.2f} s; "
              f"outputs through the daemon: {'yes' if daemon.modes() else 'no'}")
        # A window that waits for the daemon may miss a click: tried again.
        harness.wait_until("the port chosen", lambda: retried(vorlix.pick_port, PORT_NAME), timeout=120, interval=0)
        harness.wait_until("three rows", lambda: retried(vorlix.press_search) and retried(
            lambda: vorlix.wait_rows("three rows", lambda r: len(r) == 3, timeout=10)), timeout=120, interval=0)
        rows = vorlix.rows()
        ids = [row[0] for row in rows]
        moved_row = ids.index(harness.rom_text(MOVED))
        moved_pin = int(rows[moved_row][3])

        calls, pin_follow, state_follow = [], [], []
        moved_hot = False
        moved_at = None
        pin_seen = state_seen = True
        end = time.monotonic() + args.seconds
        next_move = time.monotonic() + 2.0
        failed = 0
        while time.monotonic() < end:
            start = time.monotonic()
            try:
                rows = vorlix.rows()
            except Exception:
                # A call the window did not answer in time.
                failed += 1
                rows = None
            calls.append(time.monotonic() - start)
            if rows is None or len(rows) != 3:
                continue
            now = time.monotonic()
            if not pin_seen and daemon.levels().get(moved_pin) == int(moved_hot):
                pin_follow.append(now - moved_at)
                pin_seen = True
            if not state_seen and rows[moved_row][4] == ("Вкл" if moved_hot else "Выкл"):
                state_follow.append(now - moved_at)
                state_seen = True
            if now >= next_move and pin_seen and state_seen:
                moved_hot = not moved_hot
                sim.set_temperature(MOVED, 95.0 if moved_hot else 20.0)
                moved_at = time.monotonic()
                pin_seen = state_seen = False
                next_move = moved_at + MOVE_EVERY_S
            time.sleep(PROBE_EVERY_S)
        print(f"accessibility calls: {spread(calls)}; {failed} not answered")
        print(f"the daemon's pin after a change of temperature: {spread(pin_follow)}")
        print(f"the row's state column after it: {spread(state_follow)}")

        start = time.monotonic()
        vorlix.request_close()
        status = vorlix.wait_exit(timeout=60)
        print(f"closing the window until the program ended: {time.monotonic() - start:.2f} s, status {status}")
    finally:
        if vorlix is not None:
            vorlix.kill()
        proxy.stdin.close()
        proxy.wait()
        daemon.close()
        sim.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    for name in ("vorlix", "owsim", "pigpiod", "proxy"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument("--delay-ms", default="150-250")
    args = parser.parse_args()
    reason = harness.enter_namespace_or_reason(sys.argv) or harness.gui_reason()
    if reason:
        print(f"slow_daemon: cannot run here: {reason}", file=sys.stderr)
        sys.exit(2)
    harness.quiet_warnings()
    with private_dev():
        try:
            run(args)
        except HarnessError as error:
            print(f"slow_daemon: {error}", file=sys.stderr)
            sys.exit(1)


if __name__ == "__main__":
    main()
