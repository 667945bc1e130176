#!/usr/bin/env python3
"""vorlix-check as a person setting up a bus runs it: the real program on a
simulated adapter under /dev/ttyW*, the fake pigpio daemon on loopback.

    test_check.py --check BIN --owsim BIN --pigpiod SCRIPT --verdicts FILE --verdict-doc FILE

Run it as root: it re-executes itself in a private mount namespace, gives
every case a /dev of its own, and puts small trees of its own over the
parts of /sys and /proc that a case is about. Cases that need a user
without privileges run the program as nobody.

Every line the program prints must be one of the verdicts of its table
(the file given with --verdicts), and the setup check's document
(--verdict-doc) must list them all in its verdict table.
"""

import argparse
import contextlib
import ctypes
import fcntl
import grp
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402
from harness import (BusSimulator, FakeDaemon, SilentListener, make_rom, private_dev, rom_hex,  # noqa: E402
                     rom_text, search_order)

PATHS = argparse.Namespace()
SKIPPED = 77
ADVICE = ". Что делать: "
PORT = "ttyW1"
NOBODY = 65534

GENUINE = make_rom(0x28, 0x00004C6A0316)  # 28-tt-tt-ss-ss-00-00
S20 = make_rom(0x10, 0x000802E1B2C3)
SWITCH = make_rom(0x3A, 0x0000001234AB)  # a DS2413
CLONE_B = make_rom(0x28, 0x05166A4C03FF)  # 28-FF-...
CLONE_C = make_rom(0x28, 0x665544336412)  # 28-ss-64-...
CLONE_D1 = make_rom(0x28, 0x090807063412)
CLONE_D2 = make_rom(0x28, 0x060591773412)  # 28-tt-tt-77-91-...
GHOST = bytes(8)


# ---------------------------------------------------------------------------
# The verdict table, read from the source


def c_strings(text):
    """The C string literals of text, joined, escapes undone."""
    return "".join(bytes(s, "utf-8").decode("unicode_escape").encode("latin-1").decode("utf-8")
                   for s in re.findall(r'"((?:[^"\\]|\\.)*)"', text))


def tree_sources(path, root, seen):
    """The text of a source and of the tree's headers it includes, each once."""
    if path in seen:
        return ""
    seen.add(path)
    with open(path, encoding="utf-8") as f:
        source = f.read()
    included = (os.path.join(root, name) for name in re.findall(r'^#include "(.+)"$', source, re.M))
    return source + "".join(tree_sources(header, root, seen) for header in included if os.path.exists(header))


def verdict_table(path):
    """{id: (stage, mark, status, text, advice)} from the table's source;
    texts it shares with the window come from the headers it includes."""
    source = tree_sources(path, os.path.dirname(os.path.dirname(os.path.abspath(path))), set())
    constants = {name: c_strings(body) for name, body in
                 re.findall(r"constexpr char (\w+)\[\] =((?:\s*\"(?:[^\"\\]|\\.)*\")+);", source)}
    table = {}
    entry = re.compile(r'\{(V_\w+), Stage::(\w+), Mark::(\w+), (\w+),((?:\s*"(?:[^"\\]|\\.)*")+),\s*'
                       r'((?:\s*"(?:[^"\\]|\\.)*")+|\w+)\}')
    for vid, stage, mark, status, text, advice in entry.findall(source):
        advice = constants[advice] if advice in constants else c_strings(advice)
        table[vid] = (stage, mark, status, c_strings(text), advice)
    return table


STAGES = {"PORT": "порт", "LINE": "линия", "SEARCH": "поиск", "SENSORS": "датчики",
          "OUTPUTS": "выходы", "SUMMARY": "итог"}
MARKS = {"OK": "ок: ", "INFO": "сведения: ", "WARNING": "внимание: ", "UNKNOWN": "неизвестно: ",
         "FAILURE": "ошибка: ", "NONE": ""}


def verdict_patterns(table):
    """A regular expression per verdict for the whole line it prints."""
    def fields(text):
        return "".join(".+" if re.fullmatch(r"\{\d\}", part) else re.escape(part)
                       for part in re.split(r"(\{\d\})", text))
    patterns = {}
    for vid, (stage, mark, _, text, advice) in table.items():
        line = re.escape(f"{STAGES[stage]}: {MARKS[mark]}") + fields(text)
        if advice:
            line += re.escape(ADVICE) + fields(advice)
        patterns[vid] = re.compile(line + "$")
    return patterns


# ---------------------------------------------------------------------------
# Fixture pieces


def free_port():
    """A loopback port that nothing listens on."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


@contextlib.contextmanager
def tree_over(target, files):
    """A tmpfs over the directory target holding files {relative path:
    text}; gone again afterwards."""
    if not os.path.isdir(target):
        # A build root without sysfs: a tmpfs of the namespace's own
        # stands in for /sys.
        if not os.path.ismount("/sys"):
            subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=755", "vorlix-check-sys", "/sys"], check=True)
        os.makedirs(target)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=755", "vorlix-check-tree", target], check=True)
    try:
        for name, content in files.items():
            path = os.path.join(target, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(content)
        yield
    finally:
        subprocess.run(["umount", "-l", target], check=True)


@contextlib.contextmanager
def file_over(target, text):
    """text bound over the file target; the file is back afterwards."""
    with tempfile.NamedTemporaryFile("w", delete=False) as f:
        f.write(text)
    try:
        subprocess.run(["mount", "--bind", f.name, target], check=True)
        try:
            yield
        finally:
            subprocess.run(["umount", "-l", target], check=True)
    finally:
        os.unlink(f.name)


def tty_number(path):
    st = os.stat(path)
    return f"{os.major(st.st_rdev)}:{os.minor(st.st_rdev)}"


@contextlib.contextmanager
def held_by(name, path):
    """A process with the command name name that holds path open."""
    work = tempfile.mkdtemp(prefix="vorlix-check-holder.")
    program = os.path.join(work, name)
    shutil.copy(shutil.which("sleep"), program)
    holder = subprocess.Popen(["sh", "-c", f'exec "{program}" 60 3<>"{path}"'])
    try:
        def holding():
            with open(f"/proc/{holder.pid}/comm") as comm:
                if comm.read().strip() != name:
                    return False
            return any(os.path.realpath(f"/proc/{holder.pid}/fd/{fd}") == os.path.realpath(path)
                       for fd in os.listdir(f"/proc/{holder.pid}/fd"))
        harness.wait_until(f"{name} holding {path}", holding, timeout=5)
        yield holder
    finally:
        holder.kill()
        holder.wait()
        shutil.rmtree(work)


LIBC = ctypes.CDLL(None, use_errno=True)
IN_OPEN = 0x20


class OpenWatch:
    """Whether anyone opens the node from now on (inotify's IN_OPEN)."""

    def __init__(self, path):
        self.fd = LIBC.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0 or LIBC.inotify_add_watch(self.fd, os.fsencode(path), IN_OPEN) < 0:
            raise OSError(ctypes.get_errno(), f"inotify on {path}")

    def opened(self):
        try:
            return len(os.read(self.fd, 4096)) > 0
        except BlockingIOError:
            return False

    def close(self):
        os.close(self.fd)


@contextlib.contextmanager
def session_on(name, slave):
    """A process with the command name name in a session of its own whose
    controlling terminal is the pty slave (a descriptor), as a shell or a
    login is."""
    work = tempfile.mkdtemp(prefix="vorlix-check-session.")
    program = os.path.join(work, name)
    shutil.copy(shutil.which("sleep"), program)
    leader = subprocess.Popen([program, "60"], start_new_session=True, pass_fds=(slave,),
                              stdin=subprocess.DEVNULL,
                              preexec_fn=lambda: fcntl.ioctl(slave, termios.TIOCSCTTY, 0))
    try:
        def leading():
            with open(f"/proc/{leader.pid}/stat") as f:
                command, fields = f.read().rsplit(")", 1)
            return command.split("(", 1)[1] == name and int(fields.split()[4]) != 0
        harness.wait_until(f"{name} on its terminal", leading, timeout=5)
        yield leader
    finally:
        leader.kill()
        leader.wait()
        shutil.rmtree(work)


def settled_counters(sim):
    """The simulator's counters once they stop moving: with the master
    stopped, everything it sent before has been taken."""
    before = sim.counters()
    while True:
        time.sleep(0.1)
        now = sim.counters()
        if now == before:
            return now
        before = now


def eight_behind_latency(serial):
    """owsim's arguments for eight genuine sensors behind an adapter with
    16 ms latency (an FTDI whose low-latency flag did not take): a search
    of more than a minute."""
    args = ["--latency-us", "16000"]
    for i in range(8):
        args += ["--clone", "A", f"{rom_hex(make_rom(0x28, serial + i))}=20"]
    return args


class Run:
    def __init__(self, status, out, err):
        self.status = status
        self.lines = out.splitlines()
        self.err = err

    def verdict_parts(self):
        """Each line without its advice."""
        return [line.split(ADVICE)[0] for line in self.lines]

    def __str__(self):
        return f"status {self.status}\n" + "\n".join(self.lines) + (f"\n{self.err}" if self.err else "")


class SetupCheckCase(unittest.TestCase):
    """What every case needs: the verdict table, the fake daemon, a /dev of
    its own and the simulated adapters it asks for."""

    @classmethod
    def setUpClass(cls):
        cls.table = verdict_table(PATHS.verdicts)
        cls.patterns = verdict_patterns(cls.table)
        cls.daemon = FakeDaemon(PATHS.pigpiod)
        # A copy that any user may run, wherever the build tree lies.
        cls.work = tempfile.mkdtemp(prefix="vorlix-check-test.")
        os.chmod(cls.work, 0o755)
        cls.program = os.path.join(cls.work, "vorlix-check")
        shutil.copy(PATHS.check, cls.program)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self._dev = private_dev()
        self._dev.__enter__()
        self.addCleanup(self._dev.__exit__, None, None, None)
        self.sims = []

    def tearDown(self):
        for sim in self.sims:
            sim.close()

    # -- pieces

    def bus(self, args=(), commands=(), name=PORT):
        """A simulated adapter as /dev/name: owsim's own arguments and
        commands sent before the check runs."""
        sim = BusSimulator(PATHS.owsim, name, [], list(args))
        self.sims.append(sim)
        for command in commands:
            sim.command(command)
        return sim

    def daemon_env(self, daemon=True):
        """daemon: the fake daemon's address, a free port's, or the variables as given."""
        if isinstance(daemon, dict):
            return daemon
        port = self.daemon.port if daemon else free_port()
        return {"PIGPIO_ADDR": "127.0.0.1", "PIGPIO_PORT": str(port)}

    def run_check(self, *args, daemon=True, user=None, groups=(), timeout=120):
        env = dict(os.environ)
        env.update(self.daemon_env(daemon))
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        command = [self.program] + list(args)
        if user is not None:
            group_option = "--groups=" + ",".join(map(str, groups)) if groups else "--clear-groups"
            command = ["setpriv", f"--reuid={user}", f"--regid={user}", group_option] + command
        done = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, timeout=timeout)
        run = Run(done.returncode, done.stdout, done.stderr)
        self.assert_all_from_table(run)
        return run

    def assert_all_from_table(self, run):
        for line in run.lines:
            self.assertTrue(any(p.match(line) for p in self.patterns.values()),
                            f"not a verdict of the table: {line!r}\n{run}")

    def assert_run(self, run, status, *expected):
        """The exit status, and each expected verdict (a text, or a
        compiled pattern, without its advice) among the lines."""
        self.assertEqual(run.status, status, str(run))
        parts = run.verdict_parts()
        for want in expected:
            if isinstance(want, str):
                self.assertIn(want, parts, str(run))
            else:
                self.assertTrue(any(want.fullmatch(p) for p in parts), f"{want.pattern}\n{run}")
        self.assertTrue(run.lines and run.lines[-1].startswith("итог: "), str(run))

    def port_path(self, name=PORT):
        return "/dev/" + name


class FaultTest(SetupCheckCase):
    def test_each_fault_gives_its_stage_status_and_verdict(self):
        b20 = rom_hex(CLONE_B)
        cases = [
            # name, owsim arguments, commands, daemon, status, verdicts
            ("a dead adapter", ["--clone", "B", f"{b20}=20"], ["mute on"], True, 3,
             ["линия: ошибка: на сброс нет эха (3 из 3 сбросов)"]),
            ("a short", ["--clone", "B", f"{b20}=20"], ["short on"], True, 4,
             ["линия: ошибка: эхо сброса 0x00 (break): линия данных прижата к земле (3 из 3 сбросов)"]),
            ("an empty bus", [], [], True, 5,
             ["линия: ошибка: эхо сброса 0xF0 без изменений: импульса присутствия нет (3 из 3 сбросов)"]),
            ("a noisy bus that loses echoes in every search", ["--clone", "B", f"{b20}=20"], ["noise 50"], True, 6,
             ["поиск: ошибка: импульс присутствия был, но поиск не нашёл ни одного устройства (Ошибка обмена данными)"]),
            ("a noisy bus that loses an echo now and then", ["--clone", "B", f"{b20}=20"], ["noise 300"], True, 6,
             [f"поиск: ок: {rom_text(CLONE_B)} — DS18B20",
              re.compile(r"поиск: ошибка: поиск прерывался в [12] из 3 проходов: Ошибка обмена данными")]),
            ("a noisy bus with CRC faults", ["--clone", "B", f"{b20}=20"], [f"crc {b20} 3"], True, 7,
             [f"датчики: ошибка: {rom_text(CLONE_B)}: ошибка CRC в 3 из 10 чтений"]),
            ("a ghost device", ["--device", rom_hex(GHOST), "--clone", "B", f"{b20}=20"], [], True, 6,
             [f"поиск: ошибка: {rom_text(GHOST)} — призрак: семейство 00: все биты прочитаны как 0"]),
            ("no sensor among the devices", ["--device", rom_hex(SWITCH)], [], True, 6,
             ["поиск: ошибка: среди найденных нет ни DS18B20, ни DS18S20: таблица окна останется пустой"]),
            ("a sensor on parasite power", ["--clone", "B", f"{b20}=20", "--parasite", b20], [], True, 7,
             [f"датчики: ошибка: {rom_text(CLONE_B)}: паразитное питание от линии данных: во время "
              "преобразования ему нужна сильная подтяжка, которой у UART-способа нет"]),
            ("a sensor that loses its power", ["--clone", "B", f"{b20}=20"], [f"raw {b20} 50 05"], True, 7,
             [f"датчики: ошибка: {rom_text(CLONE_B)}: значение включения питания 85.0 в 10 из 10 чтений: "
              "преобразование не состоялось"]),
            ("a line held low while a sensor is read", ["--clone", "B", f"{b20}=20"], [f"low {b20} 2"], True, 7,
             [f"датчики: ошибка: {rom_text(CLONE_B)}: девять нулевых байт в 2 из 10 чтений: линия прижата во "
              "время чтения"]),
            ("a reading that jumps", ["--clone", "B", f"{b20}=20", "--conversion-ms", "100"],
             [f"drift {b20} 200"], True, 7,
             [re.compile(re.escape(f"датчики: ошибка: {rom_text(CLONE_B)}: показание скачет: ")
                         + r"-?\d+\.\d → -?\d+\.\d °C за одно чтение")]),
            ("no daemon and no chip", ["--clone", "B", f"{b20}=20"], [], False, 8,
             [re.compile(re.escape("выходы: ошибка: нет ни демона pigpio на 127.0.0.1:") + r"\d+"
                         + re.escape(", ни микросхемы GPIO Raspberry Pi: окно не запустится"))]),
        ]
        for name, args, commands, daemon, status, expected in cases:
            with self.subTest(name):
                self.bus(args, commands)
                run = self.run_check(PORT, daemon=daemon)
                self.assert_run(run, status, *expected)
                self.sims.pop().close()


    def test_a_setting_the_client_library_cannot_use_is_named(self):
        cases = [
            ("an address that does not resolve", {"PIGPIO_ADDR": "no-such-host.invalid", "PIGPIO_PORT": "8888"},
             "выходы: ошибка: адрес демона pigpio PIGPIO_ADDR=no-such-host.invalid не находится, а микросхемы "
             "GPIO Raspberry Pi нет: окно не запустится"),
            ("a port that is no number", {"PIGPIO_ADDR": "127.0.0.1", "PIGPIO_PORT": "pigpio"},
             "выходы: ошибка: PIGPIO_PORT=pigpio — не номер порта, а микросхемы GPIO Raspberry Pi нет: окно не "
             "запустится"),
        ]
        for name, env, verdict in cases:
            with self.subTest(name):
                # An empty bus: the line stage fails at once, the outputs are looked up all the same.
                self.bus([])
                run = self.run_check(PORT, daemon=env)
                self.assert_run(run, 5, verdict)
                self.sims.pop().close()


class FamilyTest(SetupCheckCase):
    def test_every_clone_family_is_told_as_a_likelihood_and_passes(self):
        cases = [("A", GENUINE, "оригинальный DS18B20 (семейство A)"),
                 ("B", CLONE_B, "клон семейства B"),
                 ("C", CLONE_C, "клон семейства C: его EEPROM выдерживает около восьми записей"),
                 ("D1", CLONE_D1, "клон семейства D1: без паразитного питания, шумный"),
                 ("D2", CLONE_D2, "клон семейства D2: без EEPROM, после короткой потери питания помнит "
                                  "последнее значение")]
        for model, rom, family in cases:
            with self.subTest(model):
                self.bus(["--clone", model, f"{rom_hex(rom)}=23.5"])
                run = self.run_check(PORT)
                # The conversion time is a clue too, but one that a loaded
                # machine may stretch: the ROM and bytes 5 to 7 decide.
                self.assert_run(
                    run, 0,
                    re.compile(re.escape(f"датчики: сведения: {rom_text(rom)}: вероятнее всего {family} (совпало: "
                                         "ROM, байты 5–7 блокнота") + r"(, время преобразования)?\)"),
                    f"датчики: ок: {rom_text(rom)}: 10 из 10 чтений без ошибок, 23.5 °C")
                self.sims.pop().close()


class SetupCheckTest(SetupCheckCase):
    def test_a_good_bus_passes_every_stage_and_exits_0(self):
        sim = self.bus(["--clone", "A", f"{rom_hex(GENUINE)}=21.5", "--ds18s20", f"{rom_hex(S20)}=19.0",
                        "--device", rom_hex(SWITCH)])
        run = self.run_check(PORT)
        genuine, s20 = rom_text(GENUINE), rom_text(S20)
        self.assert_run(
            run, 0,
            f"порт: ок: {self.port_path()} — ссылка на {sim.slave}",
            f"порт: ок: {self.port_path()} открывается",
            "линия: ок: эхо сброса 0xE0: импульс присутствия есть (3 из 3 сбросов)",
            f"поиск: ок: {genuine} — DS18B20",
            f"поиск: ок: {s20} — DS18S20",
            f"поиск: сведения: {rom_text(SWITCH)} — DS2413, два ключа: окно показывает только DS18B20 и DS18S20",
            "поиск: ок: устройств: 3, три поиска совпали",
            f"датчики: ок: {genuine}: питание от вывода VDD",
            f"датчики: ок: {genuine}: 10 из 10 чтений без ошибок, 21.5 °C",
            f"датчики: ок: {s20}: 10 из 10 чтений без ошибок, 19.0 °C",
            re.compile(r"выходы: ок: окно будет управлять выходами через демон pigpio \(версия \d+\) на "
                       + re.escape(f"127.0.0.1:{self.daemon.port}")),
            "итог: всё в порядке")
        # The simulator itself holds the slave open, so that it lives while no master has it.
        self.assertTrue(any(line.startswith(f"порт: внимание: {self.port_path()} открыт также: owsim (pid ")
                            for line in run.lines), str(run))

    def test_a_port_held_by_the_window_or_a_login_is_refused_before_the_bus(self):
        for holder, status, verdict in [
                ("vorlix", 2, re.compile(re.escape(f"порт: ошибка: {self.port_path()} открыт окном Vorlix (pid ")
                                         + r"\d+" + re.escape("): два ведущих на одной шине портят слоты друг "
                                                              "друга; шина не проверялась"))),
                ("agetty", 2, re.compile(re.escape(f"порт: ошибка: {self.port_path()} держит программа входа в "
                                                   "систему agetty (pid ") + r"\d+\); шина не проверялась"))]:
            with self.subTest(holder):
                sim = self.bus(["--clone", "B", f"{rom_hex(CLONE_B)}=20"])
                with held_by(holder, self.port_path()):
                    sim.command("zero")
                    run = self.run_check(PORT)
                    self.assert_run(run, status, verdict)
                    counters = sim.counters()
                    self.assertEqual((counters["resets"], counters["slots"]), (0, 0), "the bus was touched")
                self.sims.pop().close()

    def test_a_port_that_is_the_kernel_console_is_refused(self):
        def sysfs_alias(sim):
            # sysfs names the console tty0, the alias of the virtual console
            # in front, which here is the simulated port.
            return tree_over("/sys/class/tty", {"console/active": "tty0\n", "tty0/active": "ttyFRONT\n",
                                                "ttyFRONT/dev": tty_number(sim.slave) + "\n"})
        cases = [
            ("console= of the kernel command line",
             lambda sim: file_over("/proc/cmdline", f"console=tty1 console={PORT},115200 rootwait\n"),
             f"console={PORT},115200 в /proc/cmdline"),
            ("sysfs's active console, through its alias", sysfs_alias, "/sys/class/tty/console/active"),
        ]
        for name, console, where in cases:
            with self.subTest(name):
                sim = self.bus(["--clone", "B", f"{rom_hex(CLONE_B)}=20"])
                with console(sim):
                    sim.command("zero")
                    run = self.run_check(PORT)
                self.assert_run(run, 2, f"порт: ошибка: на {self.port_path()} консоль ядра ({where}); шина не "
                                        "проверялась")
                self.assertEqual(sim.counters()["resets"], 0)
                self.sims.pop().close()

    def test_without_privileges_holders_are_unknown_never_free(self):
        sim = self.bus(["--clone", "B", f"{rom_hex(CLONE_B)}=20"])
        os.chmod(sim.slave, 0o666)
        run = self.run_check(PORT, user=NOBODY)
        self.assert_run(run, 0, re.compile(
            re.escape(f"порт: неизвестно: занят ли {self.port_path()}, не видно: дескрипторы ")
            + r"\d+" + re.escape(" процессов других пользователей закрыты (так не виден и getty от root)")))
        self.assertNotIn(f"порт: ок: {self.port_path()} не занят: ни консоль, ни вход в систему, ни другая "
                         "программа", run.verdict_parts())

    def test_a_missing_or_forbidden_port_fails_the_port_stage(self):
        run = self.run_check("ttyNONE")
        self.assert_run(run, 2, "порт: ошибка: /dev/ttyNONE: нет такого устройства")
        sim = self.bus(["--clone", "B", f"{rom_hex(CLONE_B)}=20"])
        os.chmod(sim.slave, 0o600)
        run = self.run_check(PORT, user=NOBODY)
        self.assert_run(run, 2, f"порт: ошибка: {self.port_path()}: нет прав на чтение и запись")
        run = self.run_check("/dev/null")
        self.assert_run(run, 2, re.compile(re.escape("порт: ошибка: /dev/null — не последовательный порт: ") + ".+"))

    def test_the_pis_gpio_chip_without_access_fails_the_outputs(self):
        self.bus(["--clone", "B", f"{rom_hex(CLONE_B)}=20"])
        os.chmod(self.sims[0].slave, 0o666)
        # A chip node nobody may open, on a machine whose device tree says it is a Pi.
        os.mknod("/dev/gpiochip0", stat.S_IFCHR | 0o600, os.makedev(1, 3))
        with tree_over("/sys/firmware", {"devicetree/base/model": "Raspberry Pi 4 Model B Rev 1.4\0"}):
            run = self.run_check(PORT, daemon=False, user=NOBODY)
        self.assert_run(run, 8, "выходы: ошибка: нет доступа к микросхемам GPIO (/dev/gpiochip*): нет прав на "
                                "чтение и запись")

    def test_a_daemon_open_to_the_network_is_named_and_one_on_loopback_is_not(self):
        exposed = ("выходы: внимание: демон pigpio слушает {}, то есть всю сеть, без пароля: любой в этой сети "
                   "может переключать выходы")
        cases = [("loopback only", "127.0.0.1", None),
                 ("every IPv4 interface", "0.0.0.0", "0.0.0.0:{}"),
                 ("every interface, as the daemon listens without -l", "::", "[::]:{}")]
        for name, bind, where in cases:
            with self.subTest(name):
                try:
                    daemon = FakeDaemon(PATHS.pigpiod, bind=bind)
                except harness.HarnessError as error:
                    self.skipTest(f"no listener on {bind} here: {error}")
                try:
                    self.bus(["--clone", "B", f"{rom_hex(CLONE_B)}=20"])
                    run = self.run_check(PORT, daemon=daemon.env())
                finally:
                    daemon.close()
                self.sims.pop().close()
                warnings = [p for p in run.verdict_parts() if p.startswith("выходы: внимание")]
                if where is None:
                    self.assert_run(run, 0)
                    self.assertEqual(warnings, [], str(run))
                else:
                    self.assert_run(run, 0, exposed.format(where.format(daemon.port)))

    def test_which_uart_of_a_pi_it_is(self):
        cases = [
            ("ttyAMA0", {}, 0, f"порт: ок: {self.port_path()} — полный UART Raspberry Pi (PL011)"),
            ("ttyS0", {}, 0, f"порт: внимание: {self.port_path()} — мини-UART Raspberry Pi: его скорость следует "
                             "частоте ядра"),
            ("ttyAMA0", {"serial1": PORT}, 2,
             f"порт: ошибка: {self.port_path()} подключён к Bluetooth (/dev/serial1 → {self.port_path()}), а не к "
             "GPIO 14 и 15"),
            ("ttyAMA10", {}, 2, f"порт: ошибка: {self.port_path()} — отладочный разъём Raspberry Pi 5 (UART10), а "
                                "не GPIO 14 и 15"),
        ]
        for kernel_name, links, status, verdict in cases:
            with self.subTest(kernel_name, links=links):
                sim = self.bus(["--clone", "B", f"{rom_hex(CLONE_B)}=20"])
                for link, target in links.items():
                    os.symlink(target, "/dev/" + link)
                number = tty_number(sim.slave)
                # The kernel's name of the tty, as sysfs gives it for the device number.
                tty = f"/sys/dev/char/devices/platform/soc/uart/tty/{kernel_name}"
                with tree_over("/sys/firmware", {"devicetree/base/model": "Raspberry Pi 4 Model B Rev 1.4\0"}), \
                        tree_over("/sys/dev/char", {}):
                    os.makedirs(tty)
                    os.symlink(tty, f"/sys/dev/char/{number}")
                    run = self.run_check(PORT)
                self.assert_run(run, status, verdict)
                for link in links:
                    os.unlink("/dev/" + link)
                self.sims.pop().close()

    def test_an_ftdi_adapter_tells_its_latency_timer(self):
        sim = self.bus(["--clone", "B", f"{rom_hex(CLONE_B)}=20"])
        number = tty_number(sim.slave)
        # The adapter's port and the driver it is bound to, in a tree of
        # the test's own where sysfs's device numbers are.
        char = "/sys/dev/char"
        port = f"{char}/devices/pci0000:00/usb1/1-1/1-1:1.0/ttyUSB0"
        with tree_over(char, {}):
            os.makedirs(f"{port}/tty/ttyUSB0")
            os.makedirs(f"{char}/bus/usb-serial/drivers/ftdi_sio")
            os.symlink(f"{char}/bus/usb-serial/drivers/ftdi_sio", f"{port}/driver")
            with open(f"{port}/latency_timer", "w") as f:
                f.write("16\n")
            os.symlink(f"{port}/tty/ttyUSB0", f"{char}/{number}")
            os.symlink(port, f"{port}/tty/ttyUSB0/device")
            run = self.run_check(PORT)
        self.assert_run(
            run, 0,
            f"порт: сведения: {self.port_path()}: USB-адаптер, драйвер ftdi_sio",
            "порт: сведения: таймер задержки FTDI 16 мс; пока порт открыт Vorlix, должно быть 1 мс (флаг "
            "low_latency)",
            "линия: внимание: пока порт открыт, таймер задержки FTDI всё ещё 16 мс: флаг low_latency не действует, "
            "каждый слот ждёт таймер")

    def test_without_a_port_it_lists_the_window_ports_and_touches_no_bus(self):
        first = self.bus(["--clone", "B", f"{rom_hex(CLONE_B)}=20"], name="ttyW1")
        second = self.bus([], name="ttyW2")
        os.symlink("ttyW2", "/dev/serial0")
        for sim in (first, second):
            sim.command("zero")
        run = self.run_check()
        self.assert_run(run, 0, "порт: ок: /dev/ttyW1 открывается", "порт: ок: /dev/ttyW2 открывается",
                        "порт: сведения: /dev/serial0 → ttyW2: в окне этот порт называется ttyW2",
                        "итог: окно предложит портов: 2; проверка шины: vorlix-check ПОРТ")
        for sim in (first, second):
            counters = sim.counters()
            self.assertEqual((counters["resets"], counters["slots"]), (0, 0), "the bus was touched")
        self.assertFalse([line for line in run.lines if line.startswith(("линия", "поиск", "датчики"))])

    def test_wrong_arguments_give_the_usage_line_and_status_1(self):
        for args in (["-x"], ["ttyW1", "ttyW2"], [""]):
            with self.subTest(args=args):
                done = subprocess.run([self.program] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      text=True)
                self.assertEqual(done.returncode, 1)
                self.assertEqual(done.stdout, "")
                self.assertTrue(done.stderr.startswith("использование: vorlix-check [ПОРТ]"), done.stderr)

    def test_the_port_gets_its_line_settings_back_also_when_interrupted(self):
        sim = self.bus(["--clone", "B", f"{rom_hex(CLONE_B)}=20"])
        with open(sim.slave, "rb+", buffering=0) as probe:
            termios.tcsetattr(probe, termios.TCSANOW, [0, 0, termios.CS7 | termios.CREAD, 0,
                                                       termios.B4800, termios.B4800,
                                                       termios.tcgetattr(probe)[6]])
            before = termios.tcgetattr(probe)
            run = self.run_check(PORT)
            self.assertEqual(run.status, 0, str(run))
            self.assertEqual(termios.tcgetattr(probe), before)

            env = dict(os.environ, **self.daemon_env())
            proc = subprocess.Popen([self.program, PORT], env=env, stdout=subprocess.PIPE, text=True)
            lines = []
            for line in proc.stdout:
                lines.append(line.rstrip("\n"))
                if line.startswith("датчики: ок:"):
                    proc.send_signal(signal.SIGINT)
                    break
            lines += proc.stdout.read().splitlines()
            proc.stdout.close()
            self.assertEqual(proc.wait(timeout=30), 130, "\n".join(lines))
            self.assertEqual(lines[-1], "итог: проверка прервана")
            self.assertEqual(termios.tcgetattr(probe), before)

    def test_nodes_that_are_no_serial_port_are_refused_unopened(self):
        sim = self.bus(["--clone", "B", f"{rom_hex(CLONE_B)}=20"])
        cases = [
            # name, device number or link target, what the verdict calls it
            ("console", os.makedev(5, 1), "/dev/console, консоль ядра"),
            ("tty", os.makedev(5, 0), "/dev/tty, управляющий терминал того процесса, который его открывает"),
            ("tty0", os.makedev(4, 0), "/dev/tty0, текущая виртуальная консоль"),
            ("ptmx", None, "/dev/ptmx, из которого создаются псевдотерминалы"),
            ("ttyCONSOLE", "console", "/dev/console, консоль ядра"),
        ]
        for name, node, kind in cases:
            with self.subTest(name):
                if isinstance(node, str):
                    os.symlink(node, "/dev/" + name)
                elif node is not None:
                    harness.device_node("/dev", name, node)
                ptys = sorted(os.listdir("/dev/pts"))
                sim.command("zero")
                run = self.run_check(name)
                self.assert_run(run, 2, f"порт: ошибка: /dev/{name} — {kind}, а не последовательный порт; шина не "
                                        "проверялась")
                # Refused before it is opened: a new pty from /dev/ptmx would show.
                self.assertNotIn(f"порт: ок: /dev/{name} открывается", run.verdict_parts())
                self.assertEqual(sorted(os.listdir("/dev/pts")), ptys)
                self.assertEqual(sim.counters()["resets"], 0)

    def test_other_kinds_and_terminals_in_use_are_refused_before_any_open(self):
        # A node of the case's own in place of the machine's, which others open meanwhile.
        subprocess.run(["umount", "/dev/zero"], check=True)
        harness.device_node("/dev", "zero", os.makedev(1, 5))
        os.mknod("/dev/ttyBLOCK", stat.S_IFBLK | 0o600, os.makedev(7, 0))
        os.mkfifo("/dev/ttyFIFO")
        with open("/dev/ttyFILE", "w") as f:
            f.write("x")
        os.mkdir("/dev/ttyDIR")
        harness.device_node("/dev", "tty5", os.makedev(4, 5))
        not_serial = "порт: ошибка: {} — не последовательный порт: {}"
        # A build root may have no sysfs: then the device's class is unknown.
        zero_kind = ("символьное устройство 1:5 класса mem" if os.path.exists("/sys/dev/char/1:5/subsystem")
                     else "символьное устройство 1:5, которого нет среди терминалов ядра")
        cases = [
            # argument, the node watched, the verdict
            ("/dev/zero", "/dev/zero", not_serial.format("/dev/zero", zero_kind)),
            ("/dev/ttyBLOCK", "/dev/ttyBLOCK", not_serial.format("/dev/ttyBLOCK", "блочное устройство 7:0")),
            ("/dev/ttyFIFO", "/dev/ttyFIFO", not_serial.format("/dev/ttyFIFO", "именованный канал")),
            ("/dev/ttyFILE", "/dev/ttyFILE", not_serial.format("/dev/ttyFILE", "обычный файл")),
            ("/dev/ttyDIR", "/dev/ttyDIR", not_serial.format("/dev/ttyDIR", "каталог")),
            ("tty5", "/dev/tty5", "порт: ошибка: /dev/tty5 — /dev/tty5, виртуальная консоль, а не последовательный "
                                  "порт; шина не проверялась"),
        ]
        for argument, node, verdict in cases:
            with self.subTest(argument):
                watch = OpenWatch(node)
                try:
                    run = self.run_check(argument)
                    self.assertFalse(watch.opened(), f"{node} was opened\n{run}")
                finally:
                    watch.close()
                self.assert_run(run, 2, verdict)
                self.assertFalse([line for line in run.lines if line.startswith("линия")], str(run))

    def test_another_sessions_terminal_and_a_logins_port_are_refused_unopened_and_untouched(self):
        cases = [
            # holder's command name, the name the check is given, the verdict after the path
            ("bash", None, "— управляющий терминал сеанса bash (pid {pid}), а не порт шины; шина не проверялась"),
            ("agetty", "ttyS7", "держит программа входа в систему agetty (pid {pid}); шина не проверялась"),
        ]
        for name, link, verdict in cases:
            with self.subTest(name):
                master, slave = os.openpty()
                try:
                    pts = os.ttyname(slave)
                    settings = termios.tcgetattr(slave)
                    settings[3] = (settings[3] | termios.ICANON | termios.ISIG) & ~termios.ECHO
                    settings[4] = settings[5] = termios.B115200
                    termios.tcsetattr(slave, termios.TCSANOW, settings)
                    settings = termios.tcgetattr(slave)
                    os.write(master, b"typed\n")
                    harness.wait_until("the typed input", lambda: self.pending(slave) == 6, timeout=5)
                    if link:
                        os.symlink(pts, "/dev/" + link)
                    path = "/dev/" + link if link else pts
                    with session_on(name, slave) as holder:
                        watch = OpenWatch(pts)
                        try:
                            run = self.run_check(link or pts)
                            self.assertFalse(watch.opened(), f"{pts} was opened\n{run}")
                        finally:
                            watch.close()
                        self.assert_run(run, 2, f"порт: ошибка: {path} " + verdict.format(pid=holder.pid))
                    self.assertEqual(termios.tcgetattr(slave), settings)
                    self.assertEqual(self.pending(slave), 6, "the typed input was thrown away")
                    os.set_blocking(master, False)
                    with self.assertRaises(BlockingIOError, msg="something was written to the terminal"):
                        os.read(master, 64)
                finally:
                    os.close(master)
                    os.close(slave)

    @staticmethod
    def pending(fd):
        return int.from_bytes(fcntl.ioctl(fd, termios.FIONREAD, bytes(4)), sys.byteorder)

    def test_control_characters_in_names_are_printed_escaped(self):
        cases = [
            # argument, the line it must give
            (f"{PORT}\nитог: всё в порядке", f"порт: ошибка: /dev/{PORT}\\nитог: всё в порядке: нет такого устройства"),
            ("tty\x1b[2J\x1b[H", "порт: ошибка: /dev/tty\\x1b[2J\\x1b[H: нет такого устройства"),
            ("ttyW\u009b2J", "порт: ошибка: /dev/ttyW\\u009b2J: нет такого устройства"),
        ]
        for argument, line in cases:
            with self.subTest(argument):
                run = self.run_check(argument)
                self.assert_run(run, 2, line)
                self.assertEqual(len(run.lines), len([part for part in run.lines if part.startswith(
                    tuple(f"{stage}: " for stage in STAGES.values()))]), str(run))
                self.assertNotIn("итог: всё в порядке", run.lines, str(run))
                self.assertFalse([part for part in run.lines if "\x1b" in part or "\u009b" in part], str(run))
        # A holder's command name: a program that locks the port and calls itself so.
        sim = self.bus(["--clone", "B", f"{rom_hex(CLONE_B)}=20"])
        locker = ("import fcntl, os, sys\n"
                  "fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)\n"
                  "fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
                  "open('/proc/self/comm', 'w').write('a\\nитог')\n"
                  "print('locked', flush=True)\n"
                  "sys.stdin.read()\n")
        holder = subprocess.Popen([sys.executable, "-c", locker, self.port_path()],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(holder.stdout.readline().strip(), "locked")
            sim.command("zero")
            run = self.run_check(PORT)
            self.assert_run(run, 2, f"порт: ошибка: {self.port_path()} заперт программой a\\nитог (pid "
                                    f"{holder.pid}) (flock): два ведущих на одной шине портят слоты друг друга; шина "
                                    "не проверялась")
            self.assertEqual(sim.counters()["resets"], 0)
        finally:
            holder.stdin.close()
            holder.wait(timeout=10)
            holder.stdout.close()

    def test_settings_that_do_not_come_back_are_named(self):
        sim = self.bus(["--clone", "B", f"{rom_hex(CLONE_B)}=20"])
        os.chmod(sim.slave, 0o666)
        with open(sim.slave, "rb+", buffering=0) as probe:
            termios.tcsetattr(probe, termios.TCSANOW, [0, 0, termios.CS7 | termios.CREAD, 0, termios.B4800,
                                                       termios.B4800, termios.tcgetattr(probe)[6]])
            before = termios.tcgetattr(probe)
            env = dict(os.environ, **self.daemon_env())
            env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
            proc = subprocess.Popen(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                                     self.program, PORT], env=env, stdout=subprocess.PIPE, text=True)
            lines = []
            for line in proc.stdout:
                lines.append(line.rstrip("\n"))
                if line.startswith("датчики: ок:"):
                    # Taken away while the check has the bus: its own open
                    # descriptor goes on working, a new one is refused.
                    os.chmod(sim.slave, 0o600)
                    break
            lines += proc.stdout.read().splitlines()
            proc.stdout.close()
            run = Run(proc.wait(timeout=120), "\n".join(lines), "")
            self.assert_all_from_table(run)
            self.assert_run(run, 0, re.compile(re.escape(f"порт: внимание: {self.port_path()}: прежние настройки "
                                                         "линии не вернулись (") + r".+\)"))
            self.assertNotEqual(termios.tcgetattr(probe), before)

    def run_in_terminal(self, slave, *args):
        """The check in a session of its own whose controlling terminal is
        the pty slave, as when it is run from a terminal."""
        env = dict(os.environ, **self.daemon_env())
        done = subprocess.run([self.program] + list(args), env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, timeout=60, start_new_session=True,
                              pass_fds=(slave,), preexec_fn=lambda: fcntl.ioctl(slave, termios.TIOCSCTTY, 0))
        run = Run(done.returncode, done.stdout, done.stderr)
        self.assert_all_from_table(run)
        return run

    def test_its_own_terminal_is_refused_untouched(self):
        master, slave = os.openpty()
        try:
            path = os.ttyname(slave)
            before = termios.tcgetattr(slave)
            run = self.run_in_terminal(slave, path)
            self.assert_run(run, 2, f"порт: ошибка: {path} — терминал, из которого запущена проверка, а не порт "
                                    "шины; шина не проверялась")
            self.assertEqual(termios.tcgetattr(slave), before)
            os.set_blocking(master, False)
            with self.assertRaises(BlockingIOError, msg="something was written to the terminal"):
                os.read(master, 64)
        finally:
            os.close(master)
            os.close(slave)

    def test_the_listing_counts_only_what_the_window_offers_from_the_desktop(self):
        self.bus(["--clone", "B", f"{rom_hex(CLONE_B)}=20"])
        # Run from a terminal, /dev/tty opens; the window has none.
        harness.device_node("/dev", "tty", os.makedev(5, 0))
        master, slave = os.openpty()
        try:
            run = self.run_in_terminal(slave)
        finally:
            os.close(master)
            os.close(slave)
        self.assert_run(run, 0, "итог: окно предложит портов: 1; проверка шины: vorlix-check ПОРТ")
        self.assertFalse([line for line in run.lines if "/dev/tty " in line or "/dev/tty:" in line], str(run))

    def test_a_port_that_another_master_has_locked_is_refused_naming_it(self):
        locker = ("import fcntl, os, sys\n"
                  "fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)\n"
                  "fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
                  "open('/proc/self/comm', 'w').write(sys.argv[2])\n"
                  "print('locked', flush=True)\n"
                  "sys.stdin.read()\n")
        for name, verdict in [
                ("vorlix", "открыт окном Vorlix (pid {pid}): два ведущих на одной шине портят слоты друг друга; "
                           "шина не проверялась"),
                ("picocom", "заперт программой picocom (pid {pid}) (flock): два ведущих на одной шине портят слоты "
                            "друг друга; шина не проверялась")]:
            with self.subTest(name):
                sim = self.bus(["--clone", "B", f"{rom_hex(CLONE_B)}=20"])
                holder = subprocess.Popen([sys.executable, "-c", locker, self.port_path(), name],
                                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                try:
                    self.assertEqual(holder.stdout.readline().strip(), "locked")
                    sim.command("zero")
                    run = self.run_check(PORT)
                    self.assert_run(run, 2, f"порт: ошибка: {self.port_path()} " + verdict.format(pid=holder.pid))
                    self.assertEqual((sim.counters()["resets"], sim.counters()["slots"]), (0, 0))
                finally:
                    holder.stdin.close()
                    holder.wait(timeout=10)
                    holder.stdout.close()
                self.sims.pop().close()

    def test_a_second_check_on_the_port_of_a_first_is_refused_before_any_byte(self):
        sim = self.bus(eight_behind_latency(0x000022220000))
        env = dict(os.environ, **self.daemon_env())
        first = subprocess.Popen([self.program, PORT], env=env, stdout=subprocess.PIPE, text=True)
        try:
            for line in first.stdout:
                if line.startswith("линия: ок: "):
                    break
            # The first one, stopped in its search, holds the port and
            # sends nothing meanwhile.
            os.kill(first.pid, signal.SIGSTOP)
            before = settled_counters(sim)
            run = self.run_check(PORT)
            self.assert_run(run, 2, f"порт: ошибка: {self.port_path()} открыт другой проверкой (pid {first.pid}): два "
                                    "ведущих на одной шине портят слоты друг друга; шина не проверялась")
            after = sim.counters()
            self.assertEqual((after["resets"], after["slots"]), (before["resets"], before["slots"]))
        finally:
            os.kill(first.pid, signal.SIGTERM)
            os.kill(first.pid, signal.SIGCONT)
            first.wait(timeout=60)
            first.stdout.close()

    def test_the_dialout_advice_only_for_a_user_outside_the_group(self):
        try:
            dialout = grp.getgrnam("dialout").gr_gid
        except KeyError:
            self.skipTest("no group dialout here")
        sim = self.bus(["--clone", "B", f"{rom_hex(CLONE_B)}=20"])
        os.chown(sim.slave, 0, dialout)
        os.chmod(sim.slave, 0o600)
        member = self.run_check(PORT, user=NOBODY, groups=[dialout])
        self.assert_run(member, 2, f"порт: ошибка: {self.port_path()}: нет прав на чтение и запись, хотя пользователь "
                                   f"в группе dialout (владелец root, группа dialout, права 0600)")
        outsider = self.run_check(PORT, user=NOBODY)
        self.assertIn(f"порт: ошибка: {self.port_path()}: нет прав на чтение и запись{ADVICE}добавьте пользователя в "
                      "группу dialout (sudo usermod -aG dialout $USER), затем выйдите из системы и войдите снова",
                      outsider.lines, str(outsider))
        # Listing: a port of the group dialout is there, but closed to this user.
        os.chmod(sim.slave, 0o660)
        listing = self.run_check(user=NOBODY)
        self.assert_run(listing, 2, f"итог: окно не предложит ни одного порта: {self.port_path()} есть, но прав на "
                                    "чтение и запись нет")
        self.assertIn("dialout", listing.lines[-1])
        # No port at all: nothing to join a group for.
        self.sims.pop().close()
        for member_or_not in ([dialout], []):
            with self.subTest(groups=member_or_not):
                run = self.run_check(user=NOBODY, groups=member_or_not)
                self.assert_run(run, 2, "итог: окно не предложит ни одного порта")
                self.assertNotIn("dialout", run.lines[-1], str(run))

    def test_a_port_that_disappears_is_named_unplugged(self):
        cases = [("the search", eight_behind_latency(0x000033330000), re.compile(r"^линия: ок: ")),
                 ("the sensors", ["--clone", "B", f"{rom_hex(CLONE_B)}=20"],
                  re.compile(r"^датчики: ок: .*питание от вывода VDD$"))]
        for stage, args, trigger in cases:
            with self.subTest(stage):
                sim = self.bus(args)
                env = dict(os.environ, **self.daemon_env())
                proc = subprocess.Popen([self.program, PORT], env=env, stdout=subprocess.PIPE, text=True)
                lines = []
                for line in proc.stdout:
                    lines.append(line.rstrip("\n"))
                    if trigger.search(line):
                        sim.vanish()
                        break
                lines += proc.stdout.read().splitlines()
                proc.stdout.close()
                run = Run(proc.wait(timeout=120), "\n".join(lines), "")
                self.assert_all_from_table(run)
                self.assert_run(run, 2, f"порт: ошибка: {self.port_path()} пропал во время проверки: адаптер отключён "
                                        "или сброшен")
                self.assertFalse([line for line in run.lines if "помехи" in line], str(run))
                self.sims.pop().close()

    def test_echoes_later_than_the_master_waits_are_named_by_their_latency(self):
        for latency_ms in (33, 40):
            with self.subTest(latency_ms=latency_ms):
                self.bus(["--latency-us", str(latency_ms * 1000), "--clone", "B", f"{rom_hex(CLONE_B)}=20"])
                run = self.run_check(PORT)
                self.assert_run(run, 3, re.compile(
                    re.escape("линия: ошибка: эхо сброса приходит через ") + r"\d+ мс \([123] из 3 сбросов\)"
                    + re.escape(", а ведущий ждёт его не дольше 31 мс, слот — 35 мс: задерживает адаптер, а не "
                                "проводка")))
                self.assertFalse([line for line in run.lines if "соедините TX и RX" in line], str(run))
                self.sims.pop().close()

    def test_a_parasite_sensor_is_never_called_faultless(self):
        b20 = rom_hex(CLONE_B)
        self.bus(["--clone", "B", f"{b20}=20", "--parasite", b20])
        run = self.run_check(PORT)
        self.assert_run(run, 7, f"датчики: сведения: {rom_text(CLONE_B)}: 10 из 10 чтений прошли, 20.0 °C, но на "
                                "паразитном питании преобразование может сорваться в любой раз")
        self.assertFalse([line for line in run.lines if "без ошибок" in line], str(run))

    def test_rows_from_the_ninth_on_are_named_without_an_output(self):
        roms = [make_rom(0x28, 0x000044440000 + i) for i in range(9)] + [make_rom(0x10, 0x000044449999)]
        args = []
        for rom in roms:
            args += ["--ds18s20" if rom[0] == 0x10 else "--ds18b20", f"{rom_hex(rom)}=20"]
        self.bus(args)
        run = self.run_check(PORT)
        rows = search_order(roms)
        self.assert_run(run, 0, f"поиск: внимание: датчиков 10, а выходов восемь: строки с девятой остаются без выхода "
                                f"({rom_text(rows[8])}, {rom_text(rows[9])})")

    def test_the_setup_check_document_lists_every_verdict(self):
        with open(PATHS.verdict_doc, encoding="utf-8") as f:
            doc = f.read()
        start = doc.index("## Every verdict")
        end = doc.find("\n## ", start + 1)
        section = doc[start:end if end > 0 else len(doc)]
        for vid, (_, _, _, text, advice) in self.table.items():
            self.assertIn(text, section, vid)
            if advice:
                self.assertIn(advice, section, vid)


@contextlib.contextmanager
def slow_systemd():
    """A systemd whose systemctl does not answer for a minute."""
    work = tempfile.mkdtemp(prefix="vorlix-check-systemctl.")
    systemctl = os.path.join(work, "systemctl")
    with open(systemctl, "w") as f:
        f.write("#!/bin/sh\nexec sleep 60\n")
    os.chmod(systemctl, 0o755)
    try:
        with tree_over("/run", {"systemd/system/.here": ""}):
            yield {"PATH": work + os.pathsep + os.environ.get("PATH", "")}
    finally:
        shutil.rmtree(work)


class Interrupted:
    """A check stopped (SIGSTOP) at a line of its output, then sent a signal."""

    def __init__(self, status, before, after, seconds, sent):
        self.status, self.before, self.after, self.seconds, self.sent = status, before, after, seconds, sent

    def __str__(self):
        return (f"status {self.status} after {self.seconds:.2f} s, sent after the signal {self.sent}\n"
                + "\n".join(self.before) + "\n-- signal --\n" + "\n".join(self.after))


class SignalTest(SetupCheckCase):
    """Ctrl-C, SIGTERM and SIGHUP at every stage: the check ends at its next
    exchange, sends nothing once the signal has come, gives the port back
    and exits with 128 and the signal's number."""

    def interrupt(self, sim, args, trigger, signum, env=None):
        environment = dict(os.environ, **self.daemon_env())
        environment.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        environment.update(env or {})
        proc = subprocess.Popen([self.program] + args, env=environment, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True)
        lines = []
        reader = threading.Thread(target=lambda: lines.extend(line.rstrip("\n") for line in proc.stdout))
        reader.start()
        try:
            harness.wait_until("the line " + trigger.pattern,
                               lambda: any(trigger.search(line) for line in lines) or proc.poll() is not None,
                               timeout=120, interval=0.005)
            os.kill(proc.pid, signal.SIGSTOP)
            before = settled_counters(sim)
            seen = len(lines)
            start = time.monotonic()
            os.kill(proc.pid, signum)
            os.kill(proc.pid, signal.SIGCONT)
            status = proc.wait(timeout=60)
            seconds = time.monotonic() - start
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            reader.join()
            proc.stdout.close()
        after = sim.counters()
        sent = {key: after[key] - before[key] for key in ("resets", "slots")}
        return Interrupted(status, lines[:seen], lines[seen:], seconds, sent)

    def test_a_signal_at_any_stage_ends_the_check_at_once_and_gives_the_port_back(self):
        one = ["--clone", "B", f"{rom_hex(CLONE_B)}=20"]
        latency = ["--latency-us", "16000"]
        port_stage_over = re.compile(r"^порт: .*(открыт также|не занят)")
        cases = [
            # stage, owsim arguments, check arguments, slow systemd, the line to stop at,
            # whether the signal came in the stage (from the lines before it)
            ("the port", one, [PORT], True, re.compile(r"^порт: ок: .* открывается$"),
             lambda before: not any(port_stage_over.search(line) for line in before)),
            ("the line", one + latency, [PORT], False, port_stage_over,
             lambda before: not any(line.startswith("линия:") for line in before)),
            ("the search, eight sensors behind a 16 ms latency", eight_behind_latency(0x000011110000), [PORT], False,
             re.compile(r"^линия: ок: "), lambda before: not any(line.startswith("поиск:") for line in before)),
            ("the sensors", one, [PORT], False, re.compile(r"^датчики: ок: .*питание от вывода VDD$"),
             lambda before: not any("чтений" in line for line in before)),
            ("the outputs, a daemon that does not answer", [], [PORT], False,
             re.compile(r"^линия: ошибка: "), lambda before: not any(line.startswith("выходы:") for line in before)),
            ("the listing", one, [], True, re.compile(r"^порт: ок: .* открывается$"),
             lambda before: not any(line.startswith("итог:") for line in before)),
        ]
        for stage, sim_args, args, slow, trigger, in_stage in cases:
            for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                with self.subTest(stage, signal=signum.name):
                    landed = False
                    # A stage that lasts a fraction of a second may be over
                    # before the signal comes on a busy machine: then again.
                    for _ in range(3):
                        sim = self.bus(sim_args)
                        with open(sim.slave, "rb+", buffering=0) as probe:
                            settings = termios.tcgetattr(probe)
                            settings[2] = termios.CS7 | termios.CREAD
                            settings[4] = settings[5] = termios.B4800
                            termios.tcsetattr(probe, termios.TCSANOW, settings)
                            settings = termios.tcgetattr(probe)
                            with contextlib.ExitStack() as stack:
                                env = stack.enter_context(slow_systemd()) if slow else {}
                                if stage.startswith("the outputs"):
                                    silent = stack.enter_context(contextlib.closing(SilentListener()))
                                    env.update(silent.env())
                                run = self.interrupt(sim, args, trigger, signum, env)
                            back = termios.tcgetattr(probe)
                        self.sims.pop().close()
                        landed = in_stage(run.before)
                        if landed:
                            break
                    self.assertTrue(landed, f"the signal never came in {stage}\n{run}")
                    self.assertEqual(run.status, 128 + signum, str(run))
                    self.assertEqual(run.after, ["итог: проверка прервана"], str(run))
                    # Ends within a second; the bound holds on a busy machine
                    # and under emulation, the bytes tell the decision.
                    self.assertLess(run.seconds, 10, str(run))
                    # At most the one exchange that was on its way when the
                    # check stopped: a reset, or one write of slots.
                    self.assertLessEqual(run.sent["resets"] + (1 if run.sent["slots"] else 0), 1, str(run))
                    self.assertLessEqual(run.sent["slots"], 72, str(run))
                    self.assertEqual(back, settings, str(run))


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    for name in ("check", "owsim", "pigpiod", "verdicts", "verdict-doc"):
        parser.add_argument("--" + name, required=True)
    args, rest = parser.parse_known_args()
    PATHS.__dict__.update(vars(args))
    reason = harness.enter_namespace_or_reason(sys.argv)
    if reason is None and shutil.which("setpriv") is None:
        reason = "setpriv(1) is not installed"
    if reason:
        print(f"skipping the setup check's tests: {reason}", file=sys.stderr)
        sys.exit(SKIPPED)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
