#!/usr/bin/env python3
"""The dialogs of vorlix stay over its window on a real desktop: under
openbox on X11, and under weston with Xwayland (weston's X11 backend nested
in the runner's Xvfb, the program on weston's Xwayland display). The
pointer and the keys are real X input, through the compositor where there
is one; what is on top is read from the screen's pixels.

    test_dialog_stacking.py --vorlix BIN --owsim BIN --pigpiod SCRIPT --shots DIR [unittest args]

Run it as root under tests/support/with_display.sh: it re-executes itself
in a private mount namespace and gives every test a /dev of its own. The
screenshots before and after each click on the window are left in DIR.
"""

import argparse
import contextlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import (OUTPUT_PINS, BusSimulator, FakeDaemon, HarnessError,  # noqa: E402
                     Vorlix, make_rom, private_dev, search_order, wait_until)

PATHS = argparse.Namespace()

MAIN_WINDOW_SIZE = (512, 268)
SENSOR = make_rom(0x28, 0x0316006A4CFF)
OTHER_SENSOR = make_rom(0x28, 0x000000000001)

# Screens small enough that a dialog, wherever it is put, overlaps the
# main window (512 x 268 and its frame): a window that is raised over the
# dialog covers some of it.
OPENBOX_SCREEN = (640, 400)
WESTON_OUTPUT = (600, 380)
# Outside weston's window on the runner's 1920 x 1080 screen.
WESTON_ENTRY = (1800, 1000)

# A pixel counts as changed when a channel moved by more than this: the
# dialog's grey background and the table's white differ by 9 to 11. The
# part of the dialog that may change by itself (the entry's blinking
# cursor) is far below the allowed share.
CHANNEL_TOLERANCE = 4
CHANGED_SHARE_ALLOWED = 0.02


def _start_xvfb(width, height):
    """An Xvfb of its own; returns (process, display name)."""
    read_end, write_end = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                             f"{width}x{height}x24", "-nolisten", "tcp", "-noreset"],
                            pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as f:
        number = f.readline().strip()
    if not number:
        proc.kill()
        raise HarnessError("Xvfb gave no display number")
    return proc, ":" + number


def _stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


@contextlib.contextmanager
def openbox_desktop():
    """(display of the program, display of the input and the screen, pointer entry)."""
    xvfb, display = _start_xvfb(*OPENBOX_SCREEN)
    wm = subprocess.Popen(["openbox", "--sm-disable"], env=dict(os.environ, DISPLAY=display),
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        x = harness.xdisplay.Display(display)
        check = x.intern_atom("_NET_SUPPORTING_WM_CHECK")
        try:
            wait_until("openbox managing the screen",
                       lambda: x.screen().root.get_full_property(check, harness.X.AnyPropertyType),
                       15)
        finally:
            x.close()
        yield display, display, None
    finally:
        _stop(wm)
        _stop(xvfb)


@contextlib.contextmanager
def weston_desktop():
    outer = os.environ["DISPLAY"]
    work = tempfile.mkdtemp(prefix="vorlix-e2e-weston.")
    os.chmod(work, 0o700)
    config = os.path.join(work, "weston.ini")
    with open(config, "w") as f:
        # No screen lock, no panel: nothing of the shell's own over the
        # windows; no animations: a closed window is gone at once.
        f.write("[core]\nidle-time=0\n[shell]\nlocking=false\npanel-position=none\n"
                "animation=none\nclose-animation=none\nstartup-animation=none\n"
                "focus-animation=none\nbackground-color=0xff305070\n")
    log = os.path.join(work, "weston.log")
    env = dict(os.environ, DISPLAY=outer, XDG_RUNTIME_DIR=work)
    env.pop("WAYLAND_DISPLAY", None)
    weston = subprocess.Popen(["weston", "--config=" + config, "--backend=x11-backend.so",
                               "--xwayland", f"--width={WESTON_OUTPUT[0]}",
                               f"--height={WESTON_OUTPUT[1]}", "--socket=vorlix-e2e",
                               "--log=" + log], env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        def xwayland_display():
            if weston.poll() is not None:
                with open(log) as f:
                    raise AssertionError(f"weston ended with {weston.returncode}: "
                                         + f.read()[-2000:])
            with contextlib.suppress(FileNotFoundError), open(log) as f:
                found = re.search(r"xserver listening on display (:\d+)", f.read())
                return found and found.group(1)
            return None
        display = wait_until("weston's Xwayland display", xwayland_display, 20)
        yield display, outer, WESTON_ENTRY
    finally:
        _stop(weston)
        shutil.rmtree(work, ignore_errors=True)


def intersect(a, b):
    x = max(a[0], b[0])
    y = max(a[1], b[1])
    right = min(a[0] + a[2], b[0] + b[2])
    bottom = min(a[1] + a[3], b[1] + b[3])
    return (x, y, right - x, bottom - y) if right > x and bottom > y else None


def inside(point, rect, margin=0):
    return (rect[0] - margin <= point[0] < rect[0] + rect[2] + margin
            and rect[1] - margin <= point[1] < rect[1] + rect[3] + margin)


class DialogStackingTest(unittest.TestCase):
    """One desktop and one program run per test, in a fresh private /dev."""

    def setUp(self):
        harness.quiet_warnings()
        self._dev = private_dev()
        self._dev.__enter__()
        self.addCleanup(self._dev.__exit__, None, None, None)
        self.sim = self.daemon = self.vorlix = None
        self.shot_number = 0
        display = os.environ["DISPLAY"]
        self.addCleanup(os.environ.__setitem__, "DISPLAY", display)

    def tearDown(self):
        harness.pointer_entry = None
        if self.vorlix is not None:
            self.vorlix.kill()
        if self.sim is not None:
            self.sim.close()
        if self.daemon is not None:
            self.daemon.close()

    # -- the screen

    def grab(self, rect):
        """The pixels of rect on the screen, 4 bytes each."""
        display = harness.xdisplay.Display(self.screen)
        try:
            image = display.screen().root.get_image(rect[0], rect[1], rect[2], rect[3],
                                                    harness.X.ZPixmap, 0xFFFFFFFF)
            return image.data
        finally:
            display.close()

    def keep_shot(self, what):
        """The whole screen as a PNG in the shots directory, for a person to look at."""
        if shutil.which("import") is None:
            return
        self.shot_number += 1
        name = f"{self.id().rsplit('.', 1)[-1]}-{self.shot_number}-{what}.png"
        subprocess.run(["import", "-display", self.screen, "-window", "root",
                        os.path.join(PATHS.shots, name)], check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def changed_share(self, before, after):
        changed = 0
        for i in range(0, len(before), 4):
            if any(abs(before[i + c] - after[i + c]) > CHANNEL_TOLERANCE for c in range(3)):
                changed += 1
        return changed / (len(before) // 4)

    # -- the scenario

    def click_window_beside(self, dialog, what):
        """A click on the main window where the dialog is not, with the
        dialog's pixels looked at before and after. Fails when the window
        came over the dialog or a measurement cycle ran meanwhile."""
        v = self.vorlix
        # The window's extents take in its frame, which the window manager
        # draws and changes with the focus, and under weston a shadow
        # beyond it; the dialog's content is the dialog's own.
        dialog_rect = harness._extents(dialog.acc)
        content = harness._children(dialog.acc)[0]
        window_rect = harness._extents(harness._children(v.main_window())[0])
        overlap = intersect(harness._extents(content), window_rect)
        self.assertIsNotNone(overlap, f"the dialog {dialog_rect} does not overlap the window "
                                      f"{window_rect}: the screen is too large for this test")
        x, y, w, h = window_rect
        candidates = [(x + 20, y + h - 20), (x + w - 20, y + h - 20), (x + 20, y + 70),
                      (x + w - 20, y + 70)]
        target = next((p for p in candidates if not inside(p, dialog_rect, margin=40)), None)
        self.assertIsNotNone(target, "no point of the window beside the dialog")

        # The pointer, which weston draws into the screen, out of the way
        # first; then the dialog drawn in full.
        harness.pointer_move(*target)
        time.sleep(0.5)
        before = self.grab(overlap)
        self.keep_shot(f"{what}-before-click")
        reads = self.sim.counters()["read_scratchpad"]
        harness.pointer_click(*target)
        time.sleep(1.5)
        after = self.grab(overlap)
        self.keep_shot(f"{what}-after-click")
        self.assertIsNotNone(v.dialog(), f"the {what} went away")
        # Modal to the window: the keys typed next go into the dialog.
        try:
            wait_until(f"the {what} active",
                       lambda: dialog.acc.getState().contains(harness.pyatspi.STATE_ACTIVE), 3)
        except HarnessError:
            self.fail(f"after a click on the window at {target}, the window keeps the focus "
                      f"that the {what} should have")
        share = self.changed_share(before, after)
        print(f"{what}: {share:.1%} of {overlap} changed", file=sys.stderr)
        self.assertLess(share, CHANGED_SHARE_ALLOWED,
                        f"after a click on the window at {target}, {share:.0%} of the part of "
                        f"the {what} over the window {overlap} changed: the window covers it")
        self.assertEqual(self.sim.counters()["read_scratchpad"], reads,
                         f"a sensor was read while the {what} was open")

    def content_size(self):
        return harness._extents(harness._children(self.vorlix.main_window())[0])[2:]

    def double_click_title_bar(self):
        """The window keeps its size, whatever the window manager makes of a
        double click on the title bar (weston maximises)."""
        x, y, w, _ = harness._extents(harness._children(self.vorlix.main_window())[0])
        self.assertEqual(self.content_size(), MAIN_WINDOW_SIZE)
        harness.pointer_click(x + w // 3, y - 12, count=2)
        time.sleep(1.5)
        self.keep_shot("title-double-click")
        self.assertEqual(self.content_size(), MAIN_WINDOW_SIZE,
                         "a double click on the title bar changed the window's size")

    def run_scenario(self, desktop):
        with desktop() as (app_display, screen, entry):
            self.screen = screen
            harness.pointer_entry = entry
            os.environ["DISPLAY"] = screen  # where xdotool sends the input
            self.sim = BusSimulator(PATHS.owsim, "ttyOW0", [(SENSOR, 25.5), (OTHER_SENSOR, 40.0)])
            self.daemon = FakeDaemon(PATHS.pigpiod)
            v = self.vorlix = Vorlix(PATHS.vorlix, self.daemon.env(), {"DISPLAY": app_display})
            v.wait_main_window(timeout=30)
            self.double_click_title_bar()
            v.pick_port("ttyOW0")
            v.press_search()
            v.wait_rows("2 rows", lambda rows: len(rows) == 2)
            v.wait_rows("temperatures", lambda rows: all(r[1] for r in rows), timeout=8)
            row = search_order([SENSOR, OTHER_SENSOR]).index(SENSOR)

            v.double_click_row(row)
            threshold = v.wait_dialog()
            self.assertIn("Пороговая температура", threshold.texts())
            self.click_window_beside(threshold, "threshold dialog")

            threshold.type_and_confirm("warm")
            message = wait_until("the message about the threshold",
                                 lambda: (d := v.dialog()) and "Неверное значение порога"
                                 in d.texts() and d, 8)
            self.click_window_beside(message, "message")
            harness.click_on(message.button())
            v.wait_no_dialog()

            # Answered, the table goes on at once: the next cycles read,
            # compare with the new threshold and switch the pin.
            v.double_click_row(row)
            v.wait_dialog().type_and_confirm("25.5")
            v.wait_no_dialog()
            self.sim.set_temperature(OTHER_SENSOR, 41.0)
            v.wait_rows("the new temperature and the output on",
                        lambda rows: rows[1 - row][1] == "41.0" and rows[row][4] == "Вкл",
                        timeout=6)
            expected = [0] * len(OUTPUT_PINS)
            expected[row] = 1
            wait_until("the pin switched on", lambda: [self.daemon.levels().get(p)
                                                       for p in OUTPUT_PINS] == expected, 6)

    def test_dialogs_stay_over_the_window_under_openbox(self):
        self.run_scenario(openbox_desktop)

    def test_dialogs_stay_over_the_window_under_weston_with_xwayland(self):
        self.run_scenario(weston_desktop)


# The programs of the desktops (scripts/debian_packages.sh installs them).
DESKTOP_TOOLS = ("Xvfb", "openbox", "weston", "Xwayland")

if __name__ == "__main__":
    missing = [tool for tool in DESKTOP_TOOLS if shutil.which(tool) is None]
    if missing:
        print(f"skipping e2e_dialog_stacking: {', '.join(missing)} not installed", file=sys.stderr)
        sys.exit(harness.SKIPPED)
    os.makedirs(dict(zip(sys.argv, sys.argv[1:])).get("--shots", "."), exist_ok=True)
    harness.run_gui_tests(__doc__, PATHS, ("vorlix", "owsim", "pigpiod", "shots"),
                          "e2e_dialog_stacking")
