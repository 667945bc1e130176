"""What the end-to-end tests need to use vorlix as an operator does.

The program runs as a separate process on the display the test runner was
given, its port scan sees a private /dev (a tmpfs in a mount namespace of
the runner's own) that holds only the simulated adapters, and it reaches
the fake pigpio daemon on a loopback port. The tests act through real
pointer and keyboard events (xdotool) and read back only what an operator
sees, through the accessibility bus, and what the hardware sees: the
simulator's counters and the daemon's pin levels.
"""

import argparse
import atexit
import contextlib
import json
import os
import platform
import re
import select
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import warnings

NAMESPACE_MARK = "VORLIX_E2E_NAMESPACE"
SKIPPED = 77  # tells ctest the suite could not run here

WINDOW_TITLE = "Vorlix 1.2"
OUTPUT_PINS = (17, 27, 22, 10, 9, 11, 5, 6)


class HarnessError(Exception):
    pass


def wait_until(what, predicate, timeout=10.0, interval=0.1):
    """Polls predicate until it gives a true value, which is returned."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        try:
            last = predicate()
        except HarnessError:
            last = None
        if last:
            return last
        if time.monotonic() > deadline:
            raise HarnessError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)


def run_gui_tests(doc, paths, options, suite, namespace=True):
    """The main of a GUI test script: takes --NAME for each of options into
    paths, skips the suite (SKIPPED) where it cannot run, else runs its
    tests. namespace: re-executed in a private mount namespace (as root)."""
    parser = argparse.ArgumentParser(description=doc,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    for name in options:
        parser.add_argument("--" + name, required=True)
    args, rest = parser.parse_known_args()
    paths.__dict__.update(vars(args))
    skip_reason = (enter_namespace_or_reason(sys.argv) if namespace else None) or gui_reason()
    if skip_reason:
        print(f"skipping {suite}: {skip_reason}", file=sys.stderr)
        sys.exit(SKIPPED)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


# ---------------------------------------------------------------------------
# Mount namespace and private /dev


def enter_namespace_or_reason(argv):
    """Re-executes the runner inside a private mount namespace.

    Returns only when already inside one (None) or when none can be made
    (the reason as text). A user namespace would do for the mounts, but not
    for D-Bus: there the runner's uid reads 0, and the session and
    accessibility buses refuse it."""
    if os.environ.get(NAMESPACE_MARK) == "1":
        return None
    if shutil.which("unshare") is None:
        return "unshare(1) is not installed"
    unshare = ["unshare", "--mount", "--propagation", "private"]
    probe = subprocess.run(unshare + ["sh", "-c", "mount -t tmpfs vorlix-probe /mnt"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if probe.returncode != 0:
        who = ("not even as root: a container or chroot without the right to mount" if os.geteuid() == 0
               else "needs root")
        return ("no private mount namespace with its own /dev can be made here "
                f"({who}): {probe.stderr.strip()}")
    os.environ[NAMESPACE_MARK] = "1"
    give_up_terminal()
    sys.stdout.flush()
    sys.stderr.flush()
    os.execvp(unshare[0], unshare + [sys.executable] + argv)


def give_up_terminal():
    """Leaves the controlling terminal that the runner was started from,
    staying in its process group, so that Ctrl-C still ends the run. The
    ptys of a test's own devpts are numbered from 0 as the machine's are,
    and the programs under test take a pty with the number of some
    process's terminal, as they see it, for a terminal in use."""
    import fcntl
    import termios
    if os.getsid(0) == os.getpid():
        # A session's leader would hang its terminal up, and with it the
        # rest of its process group: started so (exec'd by "sh -c"), a run
        # keeps its terminal.
        return
    try:
        fd = os.open("/dev/tty", os.O_RDWR | os.O_NOCTTY)
    except OSError:
        return
    try:
        fcntl.ioctl(fd, termios.TIOCNOTTY)
    except OSError:
        pass
    finally:
        os.close(fd)


def process_cpu_seconds(pid):
    """User and system time a process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def _run(*cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)


def device_node(directory, name, rdev):
    """A character device node NAME for device number rdev, root's only, as
    devtmpfs makes it; one that is there already is replaced."""
    path = os.path.join(directory, name)
    with contextlib.suppress(FileNotFoundError):
        os.unlink(path)
    os.mknod(path, stat.S_IFCHR | 0o600, rdev)


@contextlib.contextmanager
def private_dev(nodes=()):
    """A fresh /dev with only null, zero, random, urandom, ptmx, pts and shm,
    and a node for each (name, device number) of nodes.

    Put over whatever /dev is there, in this process's own mount namespace,
    so the machine's /dev is never touched. The four devices are the
    machine's own, bound in."""
    work = tempfile.mkdtemp(prefix="vorlix-e2e-dev.")
    try:
        _run("mount", "-t", "tmpfs", "-o", "mode=755", "vorlix-e2e-dev", work)
        for name, rdev in nodes:
            device_node(work, name, rdev)
        for name in ("null", "zero", "random", "urandom"):
            open(os.path.join(work, name), "w").close()
            _run("mount", "--bind", "/dev/" + name, os.path.join(work, name))
        os.mkdir(os.path.join(work, "pts"))
        _run("mount", "-t", "devpts", "-o", "newinstance,ptmxmode=0666,mode=0620",
             "devpts", os.path.join(work, "pts"))
        os.symlink("pts/ptmx", os.path.join(work, "ptmx"))
        os.mkdir(os.path.join(work, "shm"))
        _run("mount", "-t", "tmpfs", "-o", "mode=1777", "vorlix-e2e-shm",
             os.path.join(work, "shm"))
        _run("mount", "--rbind", work, "/dev")
    finally:
        subprocess.run(["umount", "-l", work], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        os.rmdir(work)
    try:
        yield
    finally:
        subprocess.run(["umount", "-l", "/dev"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)


# ---------------------------------------------------------------------------
# ROM codes


def crc8(data):
    crc = 0
    for byte in data:
        for _ in range(8):
            mix = (crc ^ byte) & 1
            crc >>= 1
            if mix:
                crc ^= 0x8C
            byte >>= 1
    return crc


def make_rom(family, serial):
    body = bytes([family]) + serial.to_bytes(6, "little")
    return body + bytes([crc8(body)])


def rom_text(rom):
    """The text an operator sees in the ID column."""
    return f"{rom[0]:02X}-{rom[6:0:-1].hex().upper()}-{rom[7]:02X}"


def rom_hex(rom):
    """Bus order, byte 0 first, as the simulator's commands take it."""
    return rom.hex().upper()


def search_order(roms):
    """The order in which the ROM search returns devices: at every
    discrepancy the 0 branch first, bits in the order they go on the wire."""
    def wire_bits(rom):
        return "".join(str((byte >> bit) & 1) for byte in rom for bit in range(8))
    return sorted(roms, key=wire_bits)


# ---------------------------------------------------------------------------
# Helper processes


class _LineProcess:
    """A child process that is talked to by lines on stdin and stdout."""

    def __init__(self, cmd, env=None):
        self.cmd = cmd
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env, text=True, bufsize=1)

    def read_line(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise HarnessError(f"no output from {self.cmd[0]} within {timeout:.0f} s")
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready:
                line = self.proc.stdout.readline()
                if not line:
                    raise HarnessError(f"{self.cmd[0]} ended: {self.stderr_text()}")
                return line.strip()

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def stderr_text(self):
        if self.proc.poll() is None:
            return ""
        return self.proc.stderr.read().strip()

    def stop(self, quit_line=None):
        if self.proc.poll() is None and quit_line is not None:
            with contextlib.suppress(OSError, ValueError):
                self.send(quit_line)
            with contextlib.suppress(subprocess.TimeoutExpired):
                self.proc.wait(timeout=3)
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=3)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            with contextlib.suppress(OSError, ValueError):
                stream.close()


class BusSimulator(_LineProcess):
    """The standalone bus simulator, its pty exposed as /dev/<name>."""

    def __init__(self, owsim, name, sensors, extra_args=()):
        # sensors: list of (rom, celsius) or (rom, celsius, model); the family
        # code picks the kind, a model a DS18B20 part of owsim's --clone.
        args = [owsim, "--link", "/dev/" + name] + list(extra_args)
        for rom, celsius, *model in sensors:
            kind = {0x28: "--ds18b20", 0x10: "--ds18s20"}.get(rom[0], "--device")
            if kind == "--device":
                args += [kind, rom_hex(rom)]
            elif model and kind == "--ds18b20":
                args += ["--clone", model[0], f"{rom_hex(rom)}={celsius}"]
            else:
                args += [kind, f"{rom_hex(rom)}={celsius}"]
        super().__init__(args)
        self.name = name
        self.slave = self.read_line()
        if not self.slave.startswith("/dev/pts/"):
            raise HarnessError(f"owsim printed {self.slave!r}, not a pty path")
        wait_until(f"/dev/{name}", lambda: os.path.islink("/dev/" + name), timeout=5)

    def command(self, line):
        self.send(line)
        answer = self.read_line()
        if not answer.startswith("ok"):
            raise HarnessError(f"owsim answered {answer!r} to {line!r}")
        return answer

    def set_temperature(self, rom, celsius):
        self.command(f"temp {rom_hex(rom)} {celsius}")

    def unplug(self, rom):
        self.command(f"unplug {rom_hex(rom)}")

    def plug(self, rom):
        self.command(f"plug {rom_hex(rom)}")

    def corrupt_crc(self, rom, reads):
        self.command(f"crc {rom_hex(rom)} {reads}")

    def vanish(self):
        self.command("vanish")

    def counters(self):
        answer = self.command("counters")
        return {key: int(value) for key, value in re.findall(r"(\w+)=(-?\d+)", answer)}

    def close(self):
        self.stop("quit")


class LoopbackListener:
    """A loopback port (port 0: a free one) that accepts every connection
    and hands it to _take."""

    def __init__(self, port=0):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self._take(conn)

    def _take(self, conn):
        raise NotImplementedError

    def env(self):
        return {"PIGPIO_ADDR": "127.0.0.1", "PIGPIO_PORT": str(self.port)}

    def close(self):
        with contextlib.suppress(OSError):
            self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()
        self.thread.join(timeout=2)


class TurnAwayListener(LoopbackListener):
    """A loopback port that accepts every connection and closes it at once."""

    def _take(self, conn):
        conn.close()


class SilentListener(LoopbackListener):
    """A service of another kind on a loopback port (port 0: a free one, or
    the daemon's while it is away): it accepts every connection and never
    answers."""

    def __init__(self, port=0):
        self.taken = []
        super().__init__(port)

    def _take(self, conn):
        self.taken.append(conn)

    def close(self):
        super().close()
        for conn in self.taken:
            conn.close()


# ELF e_machine of the processors Python may run on here.
_ELF_MACHINES = {"x86_64": 62, "aarch64": 183, "armv7l": 40, "armv8l": 40, "i686": 3}


def tcp_byte_counters_reason(binary):
    """Why binary cannot find the client library's command connection by
    TCP_INFO's byte counters here, or None: qemu's user emulation, which
    runs a binary of another processor, passes only 4 bytes of TCP_INFO."""
    with open(binary, "rb") as f:
        machine = int.from_bytes(f.read(20)[18:20], "little")
    if _ELF_MACHINES.get(platform.machine()) != machine:
        return "the program runs under emulation, whose TCP_INFO has no byte counters"
    with socket.socket() as listener, socket.socket() as client:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        client.connect(listener.getsockname())
        if len(client.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 256)) <= 4:
            return "TCP_INFO has no byte counters here"
    return None


class FakeDaemon(_LineProcess):
    """The fake pigpio daemon on a loopback port of its own (port 0: any
    free one), or on the given port, as a daemon started again takes it;
    bind: another address to listen on (0.0.0.0, ::)."""

    def __init__(self, script, refuse=False, port=0, bind=None, hold=()):
        args = [sys.executable, script, "--port", str(port)] + (["--refuse"] if refuse else [])
        args += ["--bind", bind] if bind else []
        args += ["--hold", ",".join(hold)] if hold else []
        super().__init__(args)
        self.port = json.loads(self.read_line())["port"]

    def env(self):
        return {"PIGPIO_ADDR": "127.0.0.1", "PIGPIO_PORT": str(self.port)}

    def request(self, cmd, **fields):
        self.send(json.dumps({"cmd": cmd, **fields}))
        answer = json.loads(self.read_line())
        if not answer.get("ok"):
            raise HarnessError(f"fake daemon answered {answer} to {cmd}")
        return answer

    def pins(self):
        """{gpio: (mode, level)} of every GPIO a client has touched."""
        return {p["gpio"]: (p["mode"], p["level"]) for p in self.request("pins")["pins"]}

    def levels(self):
        return {gpio: level for gpio, (mode, level) in self.pins().items()}

    def modes(self):
        return {gpio: mode for gpio, (mode, level) in self.pins().items()}

    def clients(self):
        return self.request("clients")

    def close(self):
        self.stop(json.dumps({"cmd": "quit"}))


# ---------------------------------------------------------------------------
# The program on screen

def _import_gui():
    global pyatspi, X, xdisplay, xprotocol
    quiet_warnings()
    import pyatspi
    from Xlib import X
    from Xlib import display as xdisplay
    from Xlib import protocol as xprotocol


def quiet_warnings():
    """pyatspi calls accessors that GObject introspection calls deprecated."""
    warnings.filterwarnings("ignore", category=DeprecationWarning, module="pyatspi")


def gui_reason():
    """Why the GUI side cannot run here, or None."""
    if not os.environ.get("DISPLAY"):
        return "no X display (run under tests/support/with_display.sh)"
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        return "no D-Bus session for the accessibility bus"
    if shutil.which("xdotool") is None:
        return "xdotool is not installed"
    try:
        _import_gui()
    except ImportError as error:
        return f"python3-pyatspi or python3-xlib is missing: {error}"
    global _held_display
    try:
        # The X server resets whenever its last client leaves, and refuses
        # connections meanwhile: keep one open for the whole run.
        _held_display = xdisplay.Display()
        atexit.register(_held_display.close)
    except Exception as error:
        return f"the X display cannot be opened: {error}"
    # Start the accessibility bus now rather than under the first program.
    pyatspi.Registry.getDesktop(0).childCount
    return None


_held_display = None


def _find(acc, predicate, depth=0):
    if acc is None or depth > 30:
        return None
    try:
        if predicate(acc):
            return acc
        count = acc.childCount
    except Exception:
        return None
    for i in range(count):
        try:
            child = acc.getChildAtIndex(i)
        except Exception:
            continue
        found = _find(child, predicate, depth + 1)
        if found is not None:
            return found
    return None


def _role(acc):
    """The Atspi.Role value: role names differ between AT-SPI versions
    ("push button" became "button")."""
    try:
        return acc.getRole()
    except Exception:
        return None


def _role_name(acc):
    """For messages only."""
    try:
        return acc.getRoleName()
    except Exception:
        return ""


def _name(acc):
    try:
        return acc.name or ""
    except Exception:
        return ""


def _children(acc):
    try:
        return [acc.getChildAtIndex(i) for i in range(acc.childCount)]
    except Exception:
        return []


def _extents(acc):
    e = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return e.x, e.y, e.width, e.height


def _on_screen(acc):
    try:
        x, y, w, h = _extents(acc)
    except Exception:
        return False
    return w > 1 and h > 1 and x > -10000 and y > -10000


# Where the pointer goes before each move, or None. A compositor nested in
# an X window (weston's X11 backend) follows the pointer by its relative
# motions and takes its position as it is only when the pointer enters:
# a point outside that window makes every move enter it afresh.
pointer_entry = None


def pointer_move(x, y):
    if pointer_entry is not None:
        subprocess.run(["xdotool", "mousemove", str(pointer_entry[0]), str(pointer_entry[1])],
                       check=True)
        time.sleep(0.1)
    # No --sync: xdotool then waits for a motion that never comes when the
    # pointer is already there.
    subprocess.run(["xdotool", "mousemove", str(x), str(y)], check=True)


def pointer_click(x, y, count=1):
    pointer_move(x, y)
    time.sleep(0.05)
    subprocess.run(["xdotool", "click", "--repeat", str(count), "--delay", "120", "1"],
                   check=True)


def click_on(acc, count=1):
    # Gadgets come up one by one after their window: wait until this one is
    # on the screen, as an operator would.
    wait_until(f"{_role_name(acc)} {_name(acc)!r} on the screen", lambda: _on_screen(acc), 5)
    x, y, w, h = _extents(acc)
    pointer_click(x + w // 2, y + h // 2, count)


def keys(*names):
    subprocess.run(["xdotool", "key", "--delay", "30"] + list(names), check=True)


def type_text(text):
    subprocess.run(["xdotool", "type", "--delay", "40", text], check=True)


class Dialog:
    """A message or input dialog of the program, as the operator sees it."""

    def __init__(self, acc):
        self.acc = acc

    @property
    def title(self):
        return _name(self.acc)

    def texts(self):
        found = []

        def walk(acc, depth=0):
            if depth > 20:
                return
            if _role(acc) == pyatspi.ROLE_LABEL and _name(acc):
                found.append(_name(acc))
            for child in _children(acc):
                walk(child, depth + 1)
        walk(self.acc)
        return found

    def button(self):
        button = _find(self.acc, lambda a: _role(a) == pyatspi.ROLE_PUSH_BUTTON and _on_screen(a))
        if button is None:
            raise HarnessError("the dialog has no button on screen")
        return button

    def entry(self):
        entry = _find(self.acc, lambda a: _role(a) == pyatspi.ROLE_TEXT and _on_screen(a))
        if entry is None:
            raise HarnessError("the dialog has no text entry on screen")
        return entry

    def entry_text(self):
        text = self.entry().queryText()
        return text.getText(0, -1)

    def type_and_confirm(self, text):
        """Types text over the entry's whole content and presses Return."""
        click_on(self.entry())
        keys("ctrl+a")
        type_text(text)
        keys("Return")


class Vorlix:
    """The vorlix program, started as a separate process."""

    def __init__(self, binary, daemon_env, extra_env=None, terminal=None):
        """terminal: a pty slave's descriptor that becomes the program's
        standard input and controlling terminal, as when it is started
        from a shell; else it has none, as when started from the desktop."""
        env = dict(os.environ)
        env.pop("NO_AT_BRIDGE", None)
        # GTK's own allocations that live to the end would fail every exit
        # status of a sanitizer build.
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        env["GTK_A11Y"] = "atk"
        env.update(daemon_env)
        env.update(extra_env or {})
        session = {}
        if terminal is not None:
            import fcntl
            import termios
            session = dict(start_new_session=True, pass_fds=(terminal,),
                           preexec_fn=lambda: fcntl.ioctl(terminal, termios.TIOCSCTTY, 0))
        self.proc = subprocess.Popen([binary], env=env,
                                     stdin=subprocess.DEVNULL if terminal is None else terminal,
                                     stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, **session)
        self.pid = self.proc.pid
        self._app = None
        self._output = None
        self._display = None

    # -- process

    def running(self):
        return self.proc.poll() is None

    def wait_exit(self, timeout=15.0):
        try:
            status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise HarnessError(f"vorlix still runs {timeout:.0f} s later")
        self.output()
        return status

    def output(self):
        if self._output is None and self.proc.poll() is not None:
            out, err = self.proc.communicate()
            self._output = (out or "") + (err or "")
        return self._output or ""

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.output()
        if self._display is not None:
            self._display.close()
            self._display = None

    # -- accessibility tree

    def app(self, timeout=20.0):
        def lookup():
            if self.proc.poll() is not None:
                raise HarnessError(f"vorlix ended with status {self.proc.returncode}: "
                                   + self.output())
            desktop = pyatspi.Registry.getDesktop(0)
            for i in range(desktop.childCount):
                app = desktop.getChildAtIndex(i)
                try:
                    if app is not None and app.get_process_id() == self.pid:
                        return app
                except Exception:
                    continue
            return None
        if self._app is None:
            self._app = wait_until("vorlix on the accessibility bus", lookup, timeout)
        return self._app

    def toplevels(self):
        try:
            return [w for w in _children(self.app(timeout=5))
                    if _role(w) in (pyatspi.ROLE_FRAME, pyatspi.ROLE_DIALOG, pyatspi.ROLE_ALERT,
                                    pyatspi.ROLE_WINDOW)]
        except HarnessError:
            return []

    def main_window(self):
        for w in self.toplevels():
            if _role(w) == pyatspi.ROLE_FRAME and _name(w) == WINDOW_TITLE:
                return w
        raise HarnessError("no main window")

    def wait_main_window(self, timeout=20.0):
        def ready():
            window = self.main_window()
            gadgets = [self._combo(), self._search_button(), self._table()]
            return window if all(_on_screen(g) for g in gadgets) else None
        try:
            return wait_until("the main window with its gadgets", ready, timeout)
        except HarnessError as error:
            raise HarnessError(f"{error}; the accessibility bus shows {self.describe()}")

    def describe(self):
        desktop = pyatspi.Registry.getDesktop(0)
        apps = []
        for app in _children(desktop):
            try:
                pid = app.get_process_id()
            except Exception:
                pid = None
            apps.append((_name(app), pid, [(_role_name(w), _name(w)) for w in _children(app)]))
        state = "running" if self.running() else f"ended with {self.proc.returncode}: {self.output()}"
        return f"vorlix pid {self.pid} {state}, applications {apps}"

    def dialog(self):
        for w in self.toplevels():
            if _role(w) in (pyatspi.ROLE_DIALOG, pyatspi.ROLE_ALERT) and _on_screen(w):
                return Dialog(w)
        return None

    def wait_dialog(self, timeout=10.0):
        return wait_until("a dialog", self.dialog, timeout)

    def wait_no_dialog(self, timeout=10.0):
        wait_until("the dialog to go", lambda: self.dialog() is None, timeout)

    def _combo(self):
        combo = _find(self.main_window(), lambda a: _role(a) == pyatspi.ROLE_COMBO_BOX)
        if combo is None:
            raise HarnessError("no port selector")
        return combo

    def _search_button(self):
        button = _find(self.main_window(), lambda a: _role(a) == pyatspi.ROLE_PUSH_BUTTON)
        if button is None:
            raise HarnessError("no search button")
        return button

    def _table(self):
        table = _find(self.main_window(),
                      lambda a: _role(a) in (pyatspi.ROLE_TABLE, pyatspi.ROLE_TREE_TABLE))
        if table is None:
            raise HarnessError("no sensor table")
        return table

    def label_texts(self):
        return [_name(a) for a in _children(_find(self.main_window(),
                                                  lambda a: _role(a) == pyatspi.ROLE_PANEL))
                if _role(a) == pyatspi.ROLE_LABEL]

    # -- what the operator sees

    def port_entries(self):
        menu = _find(self._combo(), lambda a: _role(a) == pyatspi.ROLE_MENU)
        return [_name(item) for item in _children(menu) if _role(item) == pyatspi.ROLE_MENU_ITEM]

    def selected_port(self):
        return _name(self._combo())

    def search_caption(self):
        return _name(self._search_button())

    def column_headers(self):
        return [_name(a) for a in _children(self._table())
                if _role(a) == pyatspi.ROLE_TABLE_COLUMN_HEADER]

    def rows(self):
        table = self._table().queryTable()
        return [tuple(_name(table.getAccessibleAt(r, c)) for c in range(table.nColumns))
                for r in range(table.nRows)]

    def cell_roles(self):
        table = self._table().queryTable()
        return {_role(table.getAccessibleAt(r, c))
                for r in range(table.nRows) for c in range(table.nColumns)}

    def wait_rows(self, what, predicate, timeout=10.0):
        """Waits until the rows satisfy predicate; returns them."""
        def check():
            rows = self.rows()
            return rows if predicate(rows) else None
        try:
            return wait_until(what, check, timeout)
        except HarnessError as error:
            if not self.running():
                raise HarnessError(f"{error}; vorlix ended with {self.proc.returncode}: "
                                   + self.output())
            raise HarnessError(f"{error}; the table shows {self.rows()}")

    # -- what the operator does

    def pick_port(self, name):
        combo = self._combo()
        click_on(combo)

        def item_shown():
            menu = _find(combo, lambda a: _role(a) == pyatspi.ROLE_MENU)
            for item in _children(menu):
                if _name(item) == name and _on_screen(item):
                    return item
            return None
        item = wait_until(f"the entry {name} in the open port selector", item_shown, 5)
        click_on(item)
        wait_until(f"{name} shown as the selected port",
                   lambda: self.selected_port() == name, 5)

    def press_search(self):
        click_on(self._search_button())

    def double_click_row(self, row):
        table = self._table().queryTable()
        click_on(table.getAccessibleAt(row, 0), count=2)

    def window_geometry(self):
        """(x, y, width, height) of the client area on the screen."""
        window = self.x_window()
        geometry = window.get_geometry()
        root = window.query_tree().root
        origin = root.translate_coords(window, 0, 0)
        return origin.x, origin.y, geometry.width, geometry.height

    def _x(self):
        if self._display is None:
            self._display = xdisplay.Display()
        return self._display

    def x_window(self):
        display = self._x()
        net_wm_pid = display.intern_atom("_NET_WM_PID")

        def walk(window):
            try:
                children = window.query_tree().children
            except Exception:
                return None
            for child in children:
                try:
                    pid = child.get_full_property(net_wm_pid, X.AnyPropertyType)
                    attrs = child.get_attributes()
                    name = child.get_wm_name()
                except Exception:
                    continue
                if (pid and pid.value[0] == self.pid and attrs.map_state == X.IsViewable
                        and name == WINDOW_TITLE):
                    return child
                found = walk(child)
                if found is not None:
                    return found
            return None
        window = walk(display.screen().root)
        if window is None:
            raise HarnessError("no mapped X window of vorlix titled " + WINDOW_TITLE)
        return window

    def request_close(self):
        """Sends WM_DELETE_WINDOW as a window manager does for its close button."""
        window = self.x_window()
        display = self._x()
        protocols = display.intern_atom("WM_PROTOCOLS")
        delete = display.intern_atom("WM_DELETE_WINDOW")
        supported = window.get_wm_protocols() or []
        if delete not in supported:
            raise HarnessError("the window does not take WM_DELETE_WINDOW")
        event = xprotocol.event.ClientMessage(window=window, client_type=protocols,
                                              data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        window.send_event(event, event_mask=X.NoEventMask)
        display.flush()
