#!/usr/bin/env python3
"""vorlix-check as a person setting up a bus runs it: the real program on a
simulated adapter under /dev/ttyW*, the fake pigpio daemon on loopback.

    test_check.py --check BIN --owsim BIN --pigpiod SCRIPT --verdicts FILE --readme FILE

Run it as root: it re-executes itself in a private mount namespace, gives
every case a /dev of its own, and puts small trees of its own over the
parts of /sys and /proc that a case is about. Cases that need a user
without privileges run the program as nobody.

Every line the program prints must be one of the verdicts of its table
(the file given with --verdicts), and the README must list them all.
"""

import argparse
import contextlib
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
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402
from harness import BusSimulator, FakeDaemon, make_rom, private_dev, rom_hex, rom_text  # noqa: E402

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


def verdict_table(path):
    """{id: (stage, mark, status, text, advice)} from the table's source."""
    with open(path, encoding="utf-8") as f:
        source = f.read()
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

    def run_check(self, *args, daemon=True, user=None, timeout=120):
        env = dict(os.environ)
        env.update(self.daemon_env(daemon))
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        command = [self.program] + list(args)
        if user is not None:
            command = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups"] + command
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
        sim = self.bus(["--clone", "B", f"{rom_hex(CLONE_B)}=20"])
        with file_over("/proc/cmdline", f"console=tty1 console={PORT},115200 rootwait\n"):
            sim.command("zero")
            run = self.run_check(PORT)
        self.assert_run(run, 2, f"порт: ошибка: на {self.port_path()} консоль ядра (console={PORT},115200 в "
                                "/proc/cmdline); шина не проверялась")
        self.assertEqual(sim.counters()["resets"], 0)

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

    def test_the_readme_lists_every_verdict(self):
        with open(PATHS.readme, encoding="utf-8") as f:
            readme = f.read()
        start = readme.index("## When the table stays empty")
        end = readme.find("\n## ", start + 1)
        section = readme[start:end if end > 0 else len(readme)]
        for vid, (_, _, _, text, advice) in self.table.items():
            self.assertIn(text, section, vid)
            if advice:
                self.assertIn(advice, section, vid)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    for name in ("check", "owsim", "pigpiod", "verdicts", "readme"):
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
