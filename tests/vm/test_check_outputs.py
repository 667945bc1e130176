#!/usr/bin/env python3
"""vorlix-check's outputs stage on the GPIO character device, against the
kernel's GPIO simulator: a Pi 4's header chip (pinctrl-bcm2711), the
simulated bus, no pigpio daemon. The check names the chip and whether the
eight lines are free, or which program holds one, and never requests a
line itself: a watch on the eight lines sees no request while it runs.

    test_check_outputs.py --check BIN --owsim BIN [unittest args]

Runs as root inside the virtual machine (scripts/vm-run.sh). Every test
makes its own chip and gives the program a private /dev that holds it and
the simulated adapter.
"""

import argparse
import fcntl
import os
import socket
import struct
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
import harness  # noqa: E402
from gpiosim import Chip  # noqa: E402
from harness import BusSimulator, make_rom, private_dev, rom_hex, wait_until  # noqa: E402

PATHS = argparse.Namespace()
OUTPUT_PINS = (17, 27, 22, 10, 9, 11, 5, 6)
SENSOR = make_rom(0x28, 0x05166A4C03FF)

# <linux/gpio.h>: struct gpio_v2_line_info is 256 bytes, the offset at 64;
# struct gpio_v2_line_info_changed adds a timestamp and the event type.
LINE_INFO_SIZE = 256
LINE_INFO_OFFSET_AT = 64
LINE_INFO_CHANGED_SIZE = 288
GPIO_V2_GET_LINEINFO_WATCH_IOCTL = (3 << 30) | (LINE_INFO_SIZE << 16) | (0xB4 << 8) | 0x06
LINE_CHANGED_REQUESTED = 1


class LineWatch:
    """A watch on lines of a chip: the line-info events since it began."""

    def __init__(self, path, offsets):
        self.fd = os.open(path, os.O_RDWR | os.O_NONBLOCK)
        for offset in offsets:
            info = bytearray(LINE_INFO_SIZE)
            struct.pack_into("I", info, LINE_INFO_OFFSET_AT, offset)
            fcntl.ioctl(self.fd, GPIO_V2_GET_LINEINFO_WATCH_IOCTL, info)

    def events(self):
        """[(offset, event type)] that came since the last call."""
        found = []
        while True:
            try:
                data = os.read(self.fd, LINE_INFO_CHANGED_SIZE)
            except BlockingIOError:
                return found
            offset, = struct.unpack_from("I", data, LINE_INFO_OFFSET_AT)
            kind, = struct.unpack_from("I", data, LINE_INFO_SIZE + 8)
            found.append((offset, kind))

    def close(self):
        os.close(self.fd)


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


class CheckOutputsTest(unittest.TestCase):

    def setUp(self):
        self.chip = Chip("pinctrl-bcm2711", 54)
        self.addCleanup(self.chip.remove)
        dev = private_dev([(self.chip.chip_name, self.chip.rdev())])
        dev.__enter__()
        self.addCleanup(dev.__exit__, None, None, None)
        self.sim = BusSimulator(PATHS.owsim, "ttyW1", [], ["--clone", "B", f"{rom_hex(SENSOR)}=20",
                                                           "--conversion-ms", "20"])
        self.addCleanup(self.sim.close)
        self.path = "/dev/" + self.chip.chip_name
        self.watch = LineWatch(self.path, OUTPUT_PINS)
        self.addCleanup(self.watch.close)

    def run_check(self):
        env = dict(os.environ, PIGPIO_ADDR="127.0.0.1", PIGPIO_PORT=str(free_port()))
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        done = subprocess.run([PATHS.check, "ttyW1"], env=env, stdout=subprocess.PIPE, text=True,
                              timeout=300)
        return done.returncode, done.stdout.splitlines()

    def test_free_lines_are_named_and_never_requested(self):
        status, lines = self.run_check()
        self.assertEqual(status, 0, "\n".join(lines))
        self.assertIn(f"выходы: ок: окно будет управлять выходами через {self.path} (pinctrl-bcm2711): "
                      "линии 17, 27, 22, 10, 9, 11, 5, 6 свободны", lines)
        self.assertEqual(self.watch.events(), [])
        # The watch itself sees a request: one line held for a moment.
        holder = subprocess.Popen(["gpioset", "--mode=signal", self.path, "27=0"])
        try:
            wait_until("gpioset's request seen", lambda: (27, LINE_CHANGED_REQUESTED) in self.watch.events(),
                       timeout=10)
        finally:
            holder.terminate()
            holder.wait()

    def test_a_held_line_is_named_with_its_holder_and_left_to_it(self):
        holder = subprocess.Popen(["gpioset", "--mode=signal", self.path, "22=1"])
        self.addCleanup(holder.wait)
        self.addCleanup(holder.terminate)
        wait_until("gpioset holding line 22", lambda: (22, LINE_CHANGED_REQUESTED) in self.watch.events(),
                   timeout=10)
        status, lines = self.run_check()
        self.assertEqual(status, 8, "\n".join(lines))
        self.assertIn(f"выходы: ошибка: линия 22 микросхемы {self.path} (pinctrl-bcm2711) занята: её держит "
                      "«gpioset». Что делать: закройте эту программу или освободите линию", lines)
        self.assertEqual(lines[-1], "итог: первая ошибка — этап «выходы», код выхода 8")
        self.assertEqual(self.watch.events(), [])
        info = subprocess.run(["gpioinfo", self.path], check=True, stdout=subprocess.PIPE, text=True).stdout
        self.assertRegex(info, r'line\s+22:\s+"[^"]*"\s+"gpioset"\s+output')


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--check", required=True)
    parser.add_argument("--owsim", required=True)
    args, rest = parser.parse_known_args()
    PATHS.__dict__.update(vars(args))
    harness.quiet_warnings()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
