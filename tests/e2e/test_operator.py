#!/usr/bin/env python3
"""vorlix as an operator uses it: the real program, a simulated adapter
under /dev/ttyOW*, the fake pigpio daemon on loopback.

    test_operator.py --vorlix BIN --owsim BIN --pigpiod SCRIPT [unittest args]

Run it as root under tests/support/with_display.sh: it re-executes itself
in a private mount namespace and gives every test a /dev of its own.
"""

import argparse
import fcntl
import locale
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import (OUTPUT_PINS, BusSimulator, FakeDaemon, HarnessError,  # noqa: E402
                     Vorlix, make_rom, private_dev, rom_text, search_order, wait_until)

PATHS = argparse.Namespace()

# Four sensors whose search order is none of: the order they are wired in,
# ascending serial, ascending family.
B20_A = make_rom(0x28, 0x0316006A4CFF)
B20_B = make_rom(0x28, 0x000000000001)
S20_C = make_rom(0x10, 0x0008012C1B8A)
B20_D = make_rom(0x28, 0x00000000A002)
OTHER = make_rom(0x01, 0x0000001234AB)
WRITE_FAILED = "Ошибка функции gpio_write"


def column(rows, index):
    return [row[index] for row in rows]


class OperatorTest(unittest.TestCase):
    """One program run per test, in a fresh private /dev."""

    def setUp(self):
        harness.quiet_warnings()
        self._dev = private_dev()
        self._dev.__enter__()
        self.addCleanup(self._dev.__exit__, None, None, None)
        self.sims = []
        self.daemon = None
        self.vorlix = None

    def tearDown(self):
        if self.vorlix is not None:
            self.vorlix.kill()
        for sim in self.sims:
            sim.close()
        if self.daemon is not None:
            self.daemon.close()

    # -- fixture pieces

    def start_sim(self, name, sensors):
        sim = BusSimulator(PATHS.owsim, name, sensors)
        self.sims.append(sim)
        return sim

    def start_daemon(self, **kwargs):
        self.daemon = FakeDaemon(PATHS.pigpiod, **kwargs)
        return self.daemon

    def start_vorlix(self, daemon_env=None, extra_env=None, terminal=None):
        if daemon_env is None:
            daemon_env = (self.daemon or self.start_daemon()).env()
        self.vorlix = Vorlix(PATHS.vorlix, daemon_env, extra_env, terminal)
        self.vorlix.wait_main_window()
        return self.vorlix

    def search_on(self, port, sensor_count):
        """Picks the port, searches and waits for the first temperatures."""
        v = self.vorlix
        v.pick_port(port)
        v.press_search()
        v.wait_rows(f"{sensor_count} rows", lambda rows: len(rows) == sensor_count)
        return v.wait_rows("temperatures", lambda rows: all(column(rows, 1)), timeout=8)

    def pin_levels(self):
        levels = self.daemon.levels()
        return [levels.get(pin) for pin in OUTPUT_PINS]

    def wait_pins(self, expected, timeout=6.0):
        try:
            return wait_until(f"pin levels {expected}",
                              lambda: self.pin_levels() == expected, timeout)
        except HarnessError as error:
            raise HarnessError(f"{error}; the daemon has {self.pin_levels()}")

    # -- scenarios

    def test_window_shows_ports_and_search_fills_table_in_rom_order(self):
        wired = [(B20_A, 21.4375), (B20_B, 25.0625), (S20_C, -25.0), (OTHER, 0), (B20_D, 95.0)]
        sim = self.start_sim("ttyOW0", wired)
        v = self.start_vorlix()

        self.assertEqual(v.window_geometry(), (704, 406, 512, 268))
        self.assertEqual(v.label_texts(), ["Порт"])
        self.assertEqual(v.search_caption(), "Поиск датчиков")
        self.assertEqual(v.column_headers(),
                         ["Идентификатор", "Температура", "Порог", "№ вывода", "Состояние"])
        self.assertEqual(v.port_entries(), ["ttyOW0"])
        self.assertEqual(v.selected_port(), "")
        self.assertEqual(v.rows(), [])

        v.pick_port("ttyOW0")
        sim.command("zero")
        v.press_search()
        sensors = [rom for rom, _ in wired if rom[0] in (0x28, 0x10)]
        order = search_order(sensors)
        self.assertNotEqual(order, sensors)
        rows = v.wait_rows("the found sensors", lambda rows: len(rows) == 4)
        self.assertEqual(rows, [(rom_text(rom), "", "90.0", str(pin), "Выкл")
                                for rom, pin in zip(order, OUTPUT_PINS)])
        self.assertEqual(v.cell_roles(), {harness.pyatspi.ROLE_TABLE_CELL})

        shown = {B20_A: "21.4", B20_B: "25.1", S20_C: "-25.0", B20_D: "95.0"}
        rows = v.wait_rows("the first temperatures", lambda rows: all(column(rows, 1)), 8)
        # The first cycle after the search only starts a conversion; the
        # second reads each sensor once and shows what it read.
        self.assertEqual(sim.counters()["read_scratchpad"], 4)
        self.assertEqual(column(rows, 1), [shown[rom] for rom in order])

        hot_row = order.index(B20_D)
        expected = [0] * 8
        expected[hot_row] = 1
        self.wait_pins(expected)
        rows = v.wait_rows("the hot sensor switched on",
                           lambda rows: rows[hot_row][4] == "Вкл")
        self.assertEqual([r[4] for i, r in enumerate(rows) if i != hot_row], ["Выкл"] * 3)

        sim.set_temperature(B20_A, 30.75)
        sim.set_temperature(B20_D, 89.9375)
        row_a = order.index(B20_A)
        rows = v.wait_rows("the changed temperatures",
                           lambda rows: rows[row_a][1] == "30.8" and rows[hot_row][1] == "89.9")
        self.wait_pins([0] * 8)
        v.wait_rows("the cooled sensor switched off", lambda rows: rows[hot_row][4] == "Выкл")
        self.assertNotIn("85.0", column(v.rows(), 1))

    def test_started_from_a_terminal_it_leaves_that_terminal_and_a_login_alone(self):
        """The shell's terminal (also as /dev/tty) and a port with a login
        on it keep their line and what was typed; only the bus is offered."""
        harness.device_node("/dev", "tty", os.makedev(5, 0))
        self.start_sim("ttyOW0", [(B20_A, 20.0)])
        terminals = []
        work = tempfile.mkdtemp(prefix="vorlix-e2e-login.")
        login = None
        try:
            for _ in range(2):
                master, slave = os.openpty()
                terminals.append((master, slave))
                settings = termios.tcgetattr(slave)
                settings[3] = (settings[3] | termios.ICANON | termios.ISIG) & ~termios.ECHO
                settings[4] = settings[5] = termios.B38400
                termios.tcsetattr(slave, termios.TCSANOW, settings)
                os.write(master, b"typed\n")
            shell, port = terminals
            os.symlink(os.ttyname(port[1]), "/dev/ttyS3")
            # A login on the port: agetty, the session's leader, has it as its terminal.
            agetty = os.path.join(work, "agetty")
            shutil.copy(shutil.which("sleep"), agetty)
            login = subprocess.Popen([agetty, "60"], start_new_session=True, pass_fds=(port[1],),
                                     stdin=subprocess.DEVNULL,
                                     preexec_fn=lambda: fcntl.ioctl(port[1], termios.TIOCSCTTY, 0))

            def on_its_terminal():
                with open(f"/proc/{login.pid}/stat") as f:
                    command, fields = f.read().rsplit(")", 1)
                return command.endswith("(agetty") and int(fields.split()[4]) != 0
            wait_until("agetty on its port", on_its_terminal, timeout=5)
            before = [termios.tcgetattr(slave) for _, slave in terminals]
            harness.wait_until("the typed input", lambda: all(
                self.pending(slave) == 6 for _, slave in terminals), timeout=5)

            v = self.start_vorlix(terminal=shell[1])
            entries = v.port_entries()
            self.assertEqual([termios.tcgetattr(slave) for _, slave in terminals], before)
            self.assertEqual([self.pending(slave) for _, slave in terminals], [6, 6],
                             "the typed input was thrown away")
            self.assertEqual(entries, ["ttyOW0"])
        finally:
            if login is not None:
                login.kill()
                login.wait()
            for master, slave in terminals:
                os.close(master)
                os.close(slave)
            shutil.rmtree(work)

    @staticmethod
    def pending(fd):
        return int.from_bytes(fcntl.ioctl(fd, termios.FIONREAD, bytes(4)), sys.byteorder)

    def test_search_without_a_port_shows_the_message_and_changes_nothing(self):
        sim = self.start_sim("ttyOW0", [(B20_A, 20.0)])
        v = self.start_vorlix()
        v.press_search()
        dialog = v.wait_dialog()
        self.assertEqual(dialog.title, "")
        self.assertEqual(dialog.texts(), ["Нет открытого COM порта"])
        harness.click_on(dialog.button())
        v.wait_no_dialog()
        self.assertEqual(v.rows(), [])
        self.assertTrue(v.running())
        self.assertEqual(sim.counters()["resets"], 0)

    def test_threshold_edit_switches_state_and_pin_in_the_next_cycle(self):
        self.start_sim("ttyOW0", [(B20_A, 25.5), (B20_B, 40.0)])
        v = self.start_vorlix()
        self.search_on("ttyOW0", 2)
        row = search_order([B20_A, B20_B]).index(B20_A)
        self.wait_pins([0] * 8)

        def edit(text):
            v.double_click_row(row)
            dialog = v.wait_dialog()
            self.assertEqual(dialog.title, "")
            self.assertIn("Пороговая температура", dialog.texts())
            dialog.type_and_confirm(text)
            v.wait_no_dialog()

        v.double_click_row(row)
        dialog = v.wait_dialog()
        self.assertEqual(dialog.entry_text(), "90.0")
        harness.click_on(dialog.button())
        v.wait_no_dialog()
        self.assertEqual(v.rows()[row][2], "90.0")

        edit("25.55")
        rows = v.wait_rows("the new threshold", lambda rows: rows[row][2] == "25.5")
        self.assertEqual(rows[row][4], "Выкл")
        time.sleep(2.5)
        self.assertEqual(self.pin_levels(), [0] * 8)

        edit("25.5")
        v.wait_rows("the state switched on", lambda rows: rows[row][4] == "Вкл")
        expected = [0] * 8
        expected[row] = 1
        self.wait_pins(expected)

        v.double_click_row(row)
        v.wait_dialog().type_and_confirm("warm")
        message = wait_until("the message about the threshold",
                             lambda: (d := v.dialog()) and "Неверное значение порога"
                             in d.texts() and d, 8)
        harness.click_on(message.button())
        v.wait_no_dialog()
        time.sleep(2.5)
        rows = v.rows()
        self.assertEqual(rows[row][2], "25.5")
        self.assertEqual(rows[row][4], "Вкл")
        self.assertEqual(self.pin_levels(), expected)

    def test_russian_locale_shows_full_stops_and_takes_a_decimal_comma(self):
        try:
            locale.setlocale(locale.LC_ALL, "ru_RU.UTF-8")
        except locale.Error:
            self.skipTest("the ru_RU.UTF-8 locale is not generated (ctest makes it, test locale_ru_RU)")
        finally:
            locale.setlocale(locale.LC_ALL, "C")
        self.start_sim("ttyOW0", [(B20_A, 25.5), (S20_C, 20.5)])
        v = self.start_vorlix(extra_env={"LC_ALL": "ru_RU.UTF-8", "LANG": "ru_RU.UTF-8"})
        rows = self.search_on("ttyOW0", 2)
        order = search_order([B20_A, S20_C])
        row = order.index(B20_A)
        self.assertEqual(column(rows, 1), [{B20_A: "25.5", S20_C: "20.5"}[r] for r in order])
        self.assertEqual(column(rows, 2), ["90.0", "90.0"])

        v.double_click_row(row)
        dialog = v.wait_dialog()
        self.assertEqual(dialog.entry_text(), "90.0")
        dialog.type_and_confirm("25,5")
        v.wait_no_dialog()
        v.wait_rows("the threshold typed with a comma", lambda r: r[row][2] == "25.5")
        v.wait_rows("the output on at the threshold", lambda r: r[row][4] == "Вкл")
        expected = [0] * 8
        expected[row] = 1
        self.wait_pins(expected)

    def test_faults_show_in_the_table_drop_the_pin_and_clear_by_themselves(self):
        sim = self.start_sim("ttyOW0", [(B20_A, 95.0), (B20_B, 20.0)])
        v = self.start_vorlix()
        rows = self.search_on("ttyOW0", 2)
        order = search_order([B20_A, B20_B])
        hot, cold = order.index(B20_A), order.index(B20_B)
        on = [0] * 8
        on[hot] = 1
        self.wait_pins(on)
        v.wait_rows("the hot sensor on", lambda rows: rows[hot][4] == "Вкл")

        sim.unplug(B20_A)
        rows = v.wait_rows("the unplugged sensor's error", lambda r: r[hot][1] == "Ошибка CRC")
        self.assertEqual(rows[cold][1], "20.0")
        self.wait_pins([0] * 8)
        # The state cell tells the output as it is now: off.
        v.wait_rows("the unplugged sensor's output off", lambda r: r[hot][4] == "Выкл")
        sim.plug(B20_A)
        v.wait_rows("the replugged sensor's temperature", lambda r: r[hot][1] == "95.0")
        self.wait_pins(on)

        sim.corrupt_crc(B20_B, 1)
        v.wait_rows("the corrupted read", lambda r: r[cold][1] == "Ошибка CRC")
        v.wait_rows("the next good read", lambda r: r[cold][1] == "20.0")

        sim.unplug(B20_A)
        sim.unplug(B20_B)
        v.wait_rows("no presence in every row",
                    lambda r: column(r, 1) == ["Нет ответа от '1-Wire' устройств"] * 2)
        self.wait_pins([0] * 8)
        sim.plug(B20_A)
        sim.plug(B20_B)
        v.wait_rows("both back", lambda r: column(r, 1)[hot] == "95.0"
                    and column(r, 1)[cold] == "20.0")
        self.wait_pins(on)

    def test_adapter_pulled_and_plugged_back_resumes_by_itself(self):
        # An adapter that comes back gets its old name again (as udev gives
        # ttyUSB0 back, once nothing holds the old device open); the next
        # cycle finds it there, with nobody touching the selector.
        sensors = [(B20_A, 95.0), (B20_B, 20.0)]
        sim = self.start_sim("ttyOW0", sensors)
        self.start_sim("ttyOW1", [(S20_C, 30.0)])
        v = self.start_vorlix()
        self.assertEqual(sorted(v.port_entries()), ["ttyOW0", "ttyOW1"])
        before = self.search_on("ttyOW0", 2)
        hot = search_order([B20_A, B20_B]).index(B20_A)
        on = [0] * 8
        on[hot] = 1
        self.wait_pins(on)

        sim.vanish()
        # A pty whose other side has gone, like a tty of a pulled USB
        # adapter, refuses its line settings: the reset's speed change fails.
        rows = v.wait_rows("the speed error in every row", lambda r: column(r, 1) ==
                           ["Ошибка изменения скорости порта"] * 2)
        self.assertEqual(column(rows, 0), column(before, 0))
        self.wait_pins([0] * 8)
        self.assertTrue(v.running())

        sim.close()
        self.sims.remove(sim)
        time.sleep(2.5)
        self.assertEqual(column(v.rows(), 1), ["Ошибка изменения скорости порта"] * 2)
        # This /dev has its own pty numbers: the new adapter gets the old
        # one's only if nothing holds the dead device open.
        self.assertEqual(self.start_sim("ttyOW0", sensors).slave, sim.slave)
        rows = v.wait_rows("temperatures again", lambda r: column(r, 1) == column(before, 1),
                           timeout=5)
        self.assertEqual(column(rows, 0), column(before, 0))
        self.assertEqual(v.selected_port(), "ttyOW0")
        self.wait_pins(on)

    def test_second_port_is_searched_and_the_first_is_left_alone(self):
        first = self.start_sim("ttyOW0", [(B20_A, 21.0), (B20_B, 22.0)])
        second = self.start_sim("ttyOW1", [(S20_C, 30.5), (B20_D, 23.0)])
        v = self.start_vorlix()
        rows = self.search_on("ttyOW0", 2)
        self.assertEqual(column(rows, 0), [rom_text(r) for r in search_order([B20_A, B20_B])])

        # The new bus answers the reset, but nobody there has the old codes:
        # their scratchpads read as all ones.
        v.pick_port("ttyOW1")
        v.wait_rows("the old sensors not found on the new port",
                    lambda r: column(r, 1) == ["Ошибка CRC"] * 2)
        resets = first.counters()["resets"]
        rows = self.search_on("ttyOW1", 2)
        order = search_order([S20_C, B20_D])
        self.assertEqual(column(rows, 0), [rom_text(r) for r in order])
        self.assertEqual(column(rows, 1), [{S20_C: "30.5", B20_D: "23.0"}[r] for r in order])
        self.assertEqual(column(rows, 2), ["90.0", "90.0"])
        self.assertGreater(second.counters()["search_rom"], 0)
        time.sleep(1.5)
        self.assertEqual(first.counters()["resets"], resets)

    def test_unreachable_daemon_shows_the_message_and_exits_without_a_window(self):
        self.start_sim("ttyOW0", [(B20_A, 20.0)])
        turn_away = harness.TurnAwayListener()
        self.addCleanup(turn_away.close)
        silent = harness.SilentListener()
        self.addCleanup(silent.close)
        cases = {
            # Connection refused: the daemon is not running.
            "daemon stopped": lambda: self.start_daemon(refuse=True).env(),
            # Accepted and closed at once, as pigpiod does to a client that
            # its allow-list (-n) leaves out.
            "daemon turns the client away": turn_away.env,
            # A service of another kind on the daemon's port, such as a web
            # notebook server, that takes the connection and never answers.
            "a service that never answers": silent.env,
        }
        for case, daemon_env in cases.items():
            with self.subTest(case):
                v = self.vorlix = Vorlix(PATHS.vorlix, daemon_env())
                dialog = v.wait_dialog(timeout=20)
                self.assertEqual(dialog.title, "")
                self.assertEqual(dialog.texts(), ["Ошибка функции pigpio_start"])
                frames = [w.name for w in v.toplevels()
                          if w.getRole() == harness.pyatspi.ROLE_FRAME]
                self.assertEqual(frames, [])
                harness.click_on(dialog.button())
                self.assertEqual(v.wait_exit(), 0, v.output())

    def test_window_manager_close_ends_with_status_0_and_pins_keep_levels(self):
        self.start_sim("ttyOW0", [(B20_A, 95.0), (B20_B, 20.0)])
        daemon = self.start_daemon()
        v = self.start_vorlix()
        self.search_on("ttyOW0", 2)
        hot = search_order([B20_A, B20_B]).index(B20_A)
        on = [0] * 8
        on[hot] = 1
        self.wait_pins(on)
        self.assertEqual([daemon.modes().get(pin) for pin in OUTPUT_PINS], [1] * 8)

        v.request_close()
        self.assertEqual(v.wait_exit(), 0, v.output())
        self.assertEqual(daemon.clients()["closed_by_nc"], 1)
        time.sleep(0.5)
        self.assertEqual(self.pin_levels(), on)

    def test_closing_while_the_daemon_hangs_ends_with_status_0_at_once(self):
        reason = harness.tcp_byte_counters_reason(PATHS.vorlix)
        if reason:
            self.skipTest(reason)
        self.start_sim("ttyOW0", [(B20_A, 95.0)])
        daemon = self.start_daemon()
        v = self.start_vorlix()
        self.search_on("ttyOW0", 1)
        self.wait_pins([1] + [0] * 7)
        os.kill(daemon.proc.pid, signal.SIGSTOP)
        try:
            v.wait_rows("the outputs shown as not driven", lambda rows: rows[0][4] == WRITE_FAILED)
            start = time.monotonic()
            v.request_close()
            self.assertEqual(v.wait_exit(), 0, v.output())
            # Generous, for an emulated processor on a busy machine: a close
            # that waited for the daemon would not end at all.
            self.assertLess(time.monotonic() - start, 10.0)
        finally:
            os.kill(daemon.proc.pid, signal.SIGCONT)


def main():
    harness.run_gui_tests(__doc__, PATHS, ("vorlix", "owsim", "pigpiod"),
                          "the end-to-end tests")


if __name__ == "__main__":
    main()
