#!/usr/bin/env python3
"""The simulated chips as Debian's own gpiod tools see them, so that the
program's tests can rely on them: chips made in order, found by label, the
levels a consumer drives read back through sysfs, and a released line
falling back to its simulated pull.

Runs inside the virtual machine, with the chips given to scripts/vm-run.sh:
--chip gpio-brcmstb:32 --chip pinctrl-rp1:54.
"""

import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gpiosim import Chip  # noqa: E402


def run(*cmd):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, text=True).stdout


class GpioSimTest(unittest.TestCase):

    def test_chips_come_in_the_order_made_with_their_labels(self):
        self.assertEqual(run("gpiodetect").splitlines(),
                         ["gpiochip0 [gpio-brcmstb] (32 lines)",
                          "gpiochip1 [pinctrl-rp1] (54 lines)"])
        self.assertEqual(run("gpioinfo", "gpiochip1").splitlines()[18].split(),
                         ["line", "17:", '"GPIO17"', "unused", "input", "active-high"])

    def test_driven_levels_read_back_and_released_lines_follow_their_pulls(self):
        chip = Chip.made("pinctrl-rp1")
        self.assertEqual(chip.device, "/dev/gpiochip1")
        chip.set_pull(5, up=True)
        chip.set_pull(6, up=False)
        holder = subprocess.Popen(["gpioset", "--mode=signal", "gpiochip1",
                                   "5=0", "6=1", "17=1"])
        try:
            deadline = time.monotonic() + 10
            while chip.values([5, 6, 17]) != [0, 1, 1] and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertEqual(chip.values([5, 6, 17]), [0, 1, 1])
            info = run("gpioinfo", "gpiochip1").splitlines()
            self.assertEqual(info[18].split(), ["line", "17:", '"GPIO17"', '"gpioset"',
                                                "output", "active-high", "[used]"])
        finally:
            holder.terminate()
            holder.wait()
        self.assertEqual(chip.values([5, 6, 17]), [1, 0, 0])


if __name__ == "__main__":
    unittest.main(verbosity=2)
