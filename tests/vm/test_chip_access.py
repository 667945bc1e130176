#!/usr/bin/env python3
"""vorlix run by a user who may not use the GPIO chips, as on a Pi whose user
is not in the gpio group: the window says which chip refused and what to
do, but only for the Pi's header chip, told by the label in its legacy
sysfs directory; chips of other machines are passed over.

    test_chip_access.py --vorlix BIN --header yes|no [unittest args]

Runs inside the virtual machine as an unprivileged user, under a display
and session bus of that user's own (tests/support/with_display.sh), with
root-only chips made by scripts/vm-run.sh: --header yes with --chip
gpio-brcmstb:32 --chip pinctrl-rp1:54 (a Pi 5 with an older kernel),
--header no with --chip gpio-brcmstb:32 --chip gpio-mockup:8.
"""

import argparse
import glob
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
import harness  # noqa: E402
from harness import Vorlix  # noqa: E402

PATHS = argparse.Namespace()
START_BUDGET = 40.0


class ChipAccessTest(unittest.TestCase):

    def setUp(self):
        harness.quiet_warnings()

    def test_only_the_headers_chip_is_named_for_want_of_access(self):
        self.assertNotEqual(os.getuid(), 0)
        chips = sorted(glob.glob("/dev/gpiochip*"))
        self.assertEqual(chips, ["/dev/gpiochip0", "/dev/gpiochip1"])
        self.assertFalse(any(os.access(chip, os.R_OK | os.W_OK) for chip in chips))

        v = Vorlix(PATHS.vorlix, {})
        self.addCleanup(v.kill)
        dialog = v.wait_dialog(START_BUDGET)
        self.assertEqual(dialog.title, "")
        self.assertIn(PATHS.header, ("yes", "no"))
        if PATHS.header == "yes":
            # gpiochip0 is another chip; the header's, the second, is named
            # with the label that sysfs gives without access.
            expected = ("Нет доступа к /dev/gpiochip1 (pinctrl-rp1): нет прав на чтение и запись, "
                        "поэтому выводы GPIO 17, 27, 22, 10, 9, 11, 5, 6 не могут быть заняты.\n"
                        "Добавьте пользователя в группу gpio (sudo usermod -aG gpio $USER), "
                        "затем выйдите из системы и войдите снова.")
        else:
            expected = "Ошибка функции pigpio_start"
        self.assertEqual(dialog.texts(), [expected])
        self.assertEqual([w for w in v.toplevels() if w.getRoleName() == "frame"], [])
        harness.click_on(dialog.button())
        self.assertEqual(v.wait_exit(), 0, v.output())
        self.assertNotIn("outputs through", v.output())


def main():
    harness.run_gui_tests(__doc__, PATHS, ("vorlix", "header"), "the GPIO chip access test",
                          namespace=False)


if __name__ == "__main__":
    main()
