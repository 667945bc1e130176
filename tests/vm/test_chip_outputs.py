#!/usr/bin/env python3
"""vorlix's outputs on the GPIO character device, against the kernel's GPIO
simulator: the real program, the simulated bus, a Pi 5's two chips (an
unrelated gpio-brcmstb chip as gpiochip0, the header's pinctrl-rp1 after
it), and no daemon unless a test starts the fake one.

    test_chip_outputs.py --vorlix BIN --owsim BIN --pigpiod SCRIPT [unittest args]

Runs as root inside the virtual machine (scripts/vm-run.sh), under
tests/support/with_display.sh. Every test makes its own chips and gives
the program a private /dev that holds them and the simulated adapter.
"""

import argparse
import os
import re
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
import harness  # noqa: E402
from gpiosim import Chip  # noqa: E402
from harness import (OUTPUT_PINS, BusSimulator, FakeDaemon, HarnessError,  # noqa: E402
                     Vorlix, make_rom, private_dev, search_order, wait_until)

PATHS = argparse.Namespace()

# GTK takes 6 to 8 s to its first window under emulation; cycles and
# dialogs are slower there too.
START_BUDGET = 40.0
STEP_BUDGET = 15.0

HOT = make_rom(0x28, 0x0316006A4CFF)
COLD = make_rom(0x28, 0x000000000001)
NEAR = make_rom(0x10, 0x0008012C1B8A)

WRITE_FAILED = "Ошибка функции gpio_write"


def line_info(chip):
    """{offset: (consumer or None, direction)} as gpioinfo shows the chip."""
    text = subprocess.run(["gpioinfo", chip.chip_name], check=True, stdout=subprocess.PIPE,
                          text=True).stdout
    lines = {}
    for match in re.finditer(r'line\s+(\d+):\s+"[^"]*"\s+(unused|"([^"]*)")\s+(input|output)',
                             text):
        lines[int(match.group(1))] = (match.group(3), match.group(4))
    if len(lines) != chip.lines:
        raise HarnessError(f"gpioinfo {chip.chip_name} gave {len(lines)} lines: {text}")
    return lines


def held_lines(chip):
    """{offset: consumer} of the lines that something holds."""
    return {offset: consumer for offset, (consumer, _) in line_info(chip).items()
            if consumer is not None}


class ChipOutputsTest(unittest.TestCase):

    def setUp(self):
        harness.quiet_warnings()
        # Made first, so that only the label search finds the header chip.
        self.other = self.make_chip("gpio-brcmstb", 32)
        self.header = self.make_chip("pinctrl-rp1", 54)
        # A chip taken away with lines requested keeps its number in 6.1, so
        # the header chip's number depends on the tests before.
        self.assertEqual(self.other.chip_name, "gpiochip0")
        self.assertNotEqual(self.header.chip_name, "gpiochip0")
        dev = private_dev([(c.chip_name, c.rdev()) for c in (self.other, self.header)])
        dev.__enter__()
        self.addCleanup(dev.__exit__, None, None, None)
        self.vorlix = None

    def make_chip(self, label, lines):
        chip = Chip(label, lines)
        self.addCleanup(chip.remove)
        return chip

    def start_sim(self, sensors):
        sim = BusSimulator(PATHS.owsim, "ttyOW0", sensors)
        self.addCleanup(sim.close)
        return sim

    def start_vorlix(self, daemon_env=None):
        self.vorlix = Vorlix(PATHS.vorlix, daemon_env or {})
        self.addCleanup(self.vorlix.kill)
        return self.vorlix

    def search(self, sensors):
        """Starts vorlix, searches ttyOW0 and waits for the temperatures."""
        v = self.vorlix
        v.wait_main_window(START_BUDGET)
        v.pick_port("ttyOW0")
        v.press_search()
        v.wait_rows("the found sensors", lambda rows: len(rows) == len(sensors), STEP_BUDGET)
        return v.wait_rows("the temperatures", lambda rows: all(r[1] for r in rows),
                           STEP_BUDGET)

    def header_levels(self):
        return self.header.values(OUTPUT_PINS)

    def wait_levels(self, expected):
        try:
            return wait_until(f"levels {expected}", lambda: self.header_levels() == expected,
                              STEP_BUDGET)
        except HarnessError as error:
            raise HarnessError(f"{error}; the chip has {self.header_levels()}")

    def set_threshold(self, row, text):
        v = self.vorlix
        v.double_click_row(row)
        v.wait_dialog(STEP_BUDGET).type_and_confirm(text)
        v.wait_no_dialog(STEP_BUDGET)

    def close_and_check_exit(self):
        v = self.vorlix
        v.request_close()
        self.assertEqual(v.wait_exit(STEP_BUDGET), 0, v.output())
        return v.output()

    # -- scenarios

    def test_header_chip_found_by_label_its_lines_follow_the_state_column(self):
        sensors = [(HOT, 95.0), (COLD, 20.0), (NEAR, 25.5)]
        sim = self.start_sim(sensors)
        v = self.start_vorlix()
        v.wait_main_window(START_BUDGET)
        self.assertEqual(held_lines(self.header), {pin: "vorlix" for pin in OUTPUT_PINS})
        self.assertEqual({line_info(self.header)[pin][1] for pin in OUTPUT_PINS}, {"output"})
        self.assertEqual(held_lines(self.other), {})
        self.assertEqual(self.header_levels(), [0] * 8)

        self.search(sensors)
        order = search_order([rom for rom, _ in sensors])
        hot, near = order.index(HOT), order.index(NEAR)
        states = ["Вкл" if i == hot else "Выкл" for i in range(3)]
        v.wait_rows(f"the states {states}", lambda rows: [r[4] for r in rows] == states,
                    STEP_BUDGET)
        expected = [0] * 8
        expected[hot] = 1
        self.wait_levels(expected)

        self.set_threshold(near, "25.5")
        v.wait_rows("the state switched on at the new threshold",
                    lambda rows: rows[near][4] == "Вкл", STEP_BUDGET)
        expected[near] = 1
        self.wait_levels(expected)

        sim.set_temperature(HOT, 30.0)
        v.wait_rows("the cooled sensor off", lambda rows: rows[hot][4] == "Выкл", STEP_BUDGET)
        expected[hot] = 0
        self.wait_levels(expected)

        output = self.close_and_check_exit()
        self.assertEqual(re.findall(r"vorlix: outputs through .*", output),
                         ["vorlix: outputs through the GPIO character device "
                          f"{self.header.device} (pinctrl-rp1)"])

    def test_line_held_by_another_program_is_named_with_its_holder(self):
        holder = subprocess.Popen(["gpioset", "--mode=signal", self.header.chip_name, "27=0"])
        self.addCleanup(holder.wait)
        self.addCleanup(holder.terminate)
        wait_until("gpioset holding line 27",
                   lambda: held_lines(self.header) == {27: "gpioset"}, STEP_BUDGET)
        v = self.start_vorlix()
        dialog = v.wait_dialog(START_BUDGET)
        self.assertEqual(dialog.title, "")
        self.assertEqual(dialog.texts(), [
            f"Линия 27 микросхемы {self.header.device} (pinctrl-rp1) уже занята: её держит "
            "«gpioset».\n"
            "Закройте эту программу или освободите линию и запустите Vorlix снова."])
        self.assertEqual([w for w in v.toplevels() if w.getRoleName() == "frame"], [])
        self.assertEqual(held_lines(self.header), {27: "gpioset"})
        harness.click_on(dialog.button())
        self.assertEqual(v.wait_exit(STEP_BUDGET), 0, v.output())

    def test_chip_gone_during_the_run_shows_the_write_error_and_is_taken_up_again(self):
        sensors = [(HOT, 95.0), (COLD, 20.0)]
        self.start_sim(sensors)
        v = self.start_vorlix()
        self.search(sensors)
        hot = search_order([HOT, COLD]).index(HOT)
        expected = [0] * 8
        expected[hot] = 1
        self.wait_levels(expected)
        descriptors = len(os.listdir(f"/proc/{v.pid}/fd"))

        self.header.take_down()
        v.wait_rows("the write error in every row",
                    lambda rows: [r[4] for r in rows] == [WRITE_FAILED] * 2, STEP_BUDGET)
        # Some cycles looking for the chip in vain.
        time.sleep(3)
        self.assertTrue(v.running())

        self.header.go_live()
        harness.device_node("/dev", self.header.chip_name, self.header.rdev())
        v.wait_rows("the states again", lambda rows: rows[hot][4] == "Вкл"
                    and WRITE_FAILED not in [r[4] for r in rows], STEP_BUDGET)
        self.wait_levels(expected)
        self.assertEqual(held_lines(self.header), {pin: "vorlix" for pin in OUTPUT_PINS})
        self.assertEqual(len(os.listdir(f"/proc/{v.pid}/fd")), descriptors)
        self.close_and_check_exit()

    def test_daemon_taking_connections_is_chosen_and_no_chip_line_is_held(self):
        daemon = FakeDaemon(PATHS.pigpiod)
        self.addCleanup(daemon.close)
        sensors = [(HOT, 95.0), (COLD, 20.0)]
        self.start_sim(sensors)
        self.start_vorlix(daemon.env())
        self.search(sensors)
        hot = search_order([HOT, COLD]).index(HOT)
        expected = [0] * 8
        expected[hot] = 1
        wait_until("the daemon's pins", lambda: [daemon.levels().get(pin) for pin in
                                                 OUTPUT_PINS] == expected, STEP_BUDGET)
        self.assertEqual(held_lines(self.header), {})
        self.assertEqual(held_lines(self.other), {})
        output = self.close_and_check_exit()
        self.assertEqual(re.findall(r"vorlix: outputs through .*", output),
                         [f"vorlix: outputs through the pigpio daemon at 127.0.0.1:{daemon.port}"])

    def test_no_output_goes_high_at_exit_with_the_pi_default_pulls(self):
        # After reset GPIO 0 to 8 have a pull-up, 9 to 27 a pull-down, so
        # GPIO 5 and 6, the last two outputs, read high when nobody drives them.
        for offset in range(28):
            self.header.set_pull(offset, up=offset <= 8)
        self.assertEqual(self.header_levels(), [0, 0, 0, 0, 0, 0, 1, 1])
        sensors = [(HOT, 95.0), (COLD, 20.0)]
        self.start_sim(sensors)
        v = self.start_vorlix()
        v.wait_main_window(START_BUDGET)
        self.assertEqual(self.header_levels(), [0] * 8)
        self.search(sensors)
        expected = [0] * 8
        expected[search_order([HOT, COLD]).index(HOT)] = 1
        self.wait_levels(expected)

        self.close_and_check_exit()
        self.assertEqual(held_lines(self.header), {})
        self.assertEqual(self.header_levels(), [0] * 8)
        # The other lines keep the pulls they had.
        self.assertEqual(self.header.values([0, 4, 7, 8, 12]), [1, 1, 1, 1, 0])


def main():
    harness.run_gui_tests(__doc__, PATHS, ("vorlix", "owsim", "pigpiod"),
                          "the GPIO chip tests")


if __name__ == "__main__":
    main()
