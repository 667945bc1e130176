#!/usr/bin/env python3
"""A stand-in for the pigpio daemon, for tests: loopback only.

It speaks the daemon's socket protocol as far as pigpio's client library
(pigpiod_if2) needs it for pigpio_start, set_mode, gpio_write and
pigpio_stop: 16-byte requests (cmd, p1, p2, p3, little-endian u32), one
16-byte reply each echoing cmd, p1, p2 with the result as signed 32 bits.
It keeps the mode and level of every GPIO and logs every MODES and WRITE.

    fake_pigpiod.py [--port N] [--refuse] [--bind ADDRESS] [--hold OPS]

--port 0 (the default) picks a free port. --refuse binds the port without
listening, so every connection is refused. --bind takes another address
than 127.0.0.1 (0.0.0.0 or ::, as a daemon started without -l listens).
--hold holds back the replies to the commands named (comma-separated, as
in "hold" below) from the first connection on. The first line on stdout is
{"port": N}. After that, stdin takes one JSON request per line and stdout
gives one JSON reply per line:

    {"cmd": "pins"}    -> {"ok": true, "pins": [{"gpio": 17, "mode": 1, "level": 0}, ...]}
                          (only GPIOs that a MODES or WRITE has touched)
    {"cmd": "log"}     -> {"ok": true, "log": [{"t": 1766370000.123, "seq": 0,
                          "op": "MODES", "gpio": 17, "value": 1}, ...]}
    {"cmd": "clear"}   -> {"ok": true}    empties the log, keeps the pins
    {"cmd": "clients"} -> {"ok": true, "connections": 2, "accepted": 2, "closed_by_nc": 0}
    {"cmd": "fail_writes", "gpio": 22, "code": -41}
                       -> {"ok": true}    every later WRITE to that GPIO is answered with
                          code and changes nothing (code 0 ends it), as the real daemon
                          answers a GPIO outside its permission mask
    {"cmd": "noib", "answer": "close"}
                       -> {"ok": true}    every later NOIB (the client library's
                          notification request) is answered as given: "handle" (as a
                          daemon does), "refuse" (-24, a daemon out of notification
                          handles) or "close" (the connection is closed unanswered);
                          every other command is answered as before
    {"cmd": "keepalive"}
                       -> {"ok": true, "sent": N}  a keep-alive report (flags 0x40) on every
                          notification connection, as the daemon sends one after 60 s
                          without other reports
    {"cmd": "delay", "ms": 250}
                       -> {"ok": true}    every later reply is sent that long after its
                          request has been handled, as a daemon far away over a network
                          answers (0 ends it)
    {"cmd": "hold", "ops": ["noib"]}
                       -> {"ok": true}    every later reply to those commands (noib, br1,
                          modes, write, nc, pigpv) is held back after its request has been
                          handled, as a daemon that stalls mid-handshake or mid-request
    {"cmd": "held"}    -> {"ok": true, "held": N}  replies held back now
    {"cmd": "release"} -> {"ok": true}    the held replies go out, and none is held any more
    {"cmd": "vanish"}  -> {"ok": true}    closes the listener and every
                          connection at once: the daemon has gone away
    {"cmd": "quit"}    -> {"ok": true}    and the process ends (so does EOF on stdin)

The process may be stopped (SIGSTOP) and continued (SIGCONT) as a daemon
that hangs: the kernel still takes connections meanwhile, and nothing is
answered.

Replies for a request are written only after the request has been handled,
and a MODES or WRITE is logged before its reply goes to the client, so a
client call that has returned is always in the log.
"""

import argparse
import json
import socket
import struct
import sys
import threading
import time

CMD_MODES = 0
CMD_READ = 3
CMD_WRITE = 4
CMD_BR1 = 10
CMD_NC = 21
CMD_PIGPV = 26
CMD_NOIB = 99

PI_BAD_GPIO = -3
PI_BAD_MODE = -4
PI_BAD_LEVEL = -5
PI_UNKNOWN_COMMAND = -88
PI_NO_HANDLE = -24
NOIB_ANSWERS = ("handle", "refuse", "close")
HOLDABLE = {"noib": CMD_NOIB, "br1": CMD_BR1, "modes": CMD_MODES, "write": CMD_WRITE,
            "nc": CMD_NC, "pigpv": CMD_PIGPV}
REPORT_KEEPALIVE = 0x40
GPIO_MAX = 53
EXTENSION_MAX = 65536
VERSION = 78


class Daemon:
    def __init__(self):
        self.lock = threading.Lock()
        self.modes = {}
        self.levels = {}
        self.log = []
        self.seq = 0
        self.connections = set()
        self.accepted = 0
        self.closed_by_nc = 0
        self.next_notify_handle = 0
        self.gone = False
        self.listener = None
        self.write_failures = {}
        self.noib_answer = "handle"
        self.notifying = set()
        self.report_seq = 0
        self.reply_delay = 0.0
        self.holding = set()
        self.held = 0
        self.releases = 0
        self.released = threading.Condition(self.lock)

    def record(self, op, gpio, value):
        self.log.append({"t": time.time(), "seq": self.seq, "op": op, "gpio": gpio, "value": value})
        self.seq += 1

    def execute(self, cmd, p1, p2):
        with self.lock:
            if cmd == CMD_MODES:
                if p1 > GPIO_MAX:
                    return PI_BAD_GPIO
                if p2 > 7:
                    return PI_BAD_MODE
                self.modes[p1] = p2
                self.levels.setdefault(p1, 0)
                self.record("MODES", p1, p2)
                return 0
            if cmd == CMD_WRITE:
                if p1 > GPIO_MAX:
                    return PI_BAD_GPIO
                if p2 > 1:
                    return PI_BAD_LEVEL
                if p1 in self.write_failures:
                    return self.write_failures[p1]
                self.modes[p1] = 1
                self.levels[p1] = p2
                self.record("WRITE", p1, p2)
                return 0
            if cmd == CMD_READ:
                if p1 > GPIO_MAX:
                    return PI_BAD_GPIO
                return self.levels.get(p1, 0)
            if cmd == CMD_BR1:
                return sum(level << gpio for gpio, level in self.levels.items() if gpio < 32)
            if cmd == CMD_NOIB:
                if self.noib_answer == "refuse":
                    return PI_NO_HANDLE
                if self.noib_answer == "close":
                    return None
                handle = self.next_notify_handle
                self.next_notify_handle = (handle + 1) % 32
                return handle
            if cmd == CMD_NC:
                self.closed_by_nc += 1
                return 0
            if cmd == CMD_PIGPV:
                return VERSION
            return PI_UNKNOWN_COMMAND

    def serve(self, conn):
        try:
            while True:
                request = receive_exactly(conn, 16)
                if request is None:
                    return
                cmd, p1, p2, p3 = struct.unpack("<4I", request)
                if p3 >= EXTENSION_MAX:
                    return
                if p3 and receive_exactly(conn, p3) is None:
                    return
                result = self.execute(cmd, p1, p2)
                if result is None:
                    return
                with self.lock:
                    delay = self.reply_delay
                    if cmd in self.holding:
                        self.held += 1
                        releases = self.releases
                        while self.releases == releases:
                            self.released.wait()
                        self.held -= 1
                if delay:
                    time.sleep(delay)
                with self.lock:
                    conn.sendall(struct.pack("<3Ii", cmd, p1, p2, result))
                    if cmd == CMD_NOIB and result >= 0:
                        self.notifying.add(conn)
        except OSError:
            return
        finally:
            with self.lock:
                self.connections.discard(conn)
                self.notifying.discard(conn)
            conn.close()

    def accept_loop(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self.lock:
                if self.gone:
                    conn.close()
                    return
                self.connections.add(conn)
                self.accepted += 1
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def release(self):
        self.holding = set()
        self.releases += 1
        self.released.notify_all()

    def vanish(self):
        with self.lock:
            self.release()
            self.gone = True
            conns = list(self.connections)
            self.connections.clear()
        for sock in [self.listener] + conns:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()

    def control(self, request):
        cmd = request.get("cmd")
        with self.lock:
            if cmd == "pins":
                pins = [{"gpio": g, "mode": self.modes.get(g, 0), "level": self.levels.get(g, 0)}
                        for g in sorted(set(self.modes) | set(self.levels))]
                return {"ok": True, "pins": pins}
            if cmd == "log":
                return {"ok": True, "log": list(self.log)}
            if cmd == "clear":
                self.log.clear()
                return {"ok": True}
            if cmd == "fail_writes":
                gpio, code = int(request["gpio"]), int(request["code"])
                if code:
                    self.write_failures[gpio] = code
                else:
                    self.write_failures.pop(gpio, None)
                return {"ok": True}
            if cmd == "noib":
                answer = request.get("answer")
                if answer not in NOIB_ANSWERS:
                    return {"ok": False, "error": "answer must be one of " + ", ".join(NOIB_ANSWERS)}
                self.noib_answer = answer
                return {"ok": True}
            if cmd == "delay":
                self.reply_delay = max(0, int(request["ms"])) / 1000.0
                return {"ok": True}
            if cmd == "hold":
                ops = request.get("ops", [])
                if not all(op in HOLDABLE for op in ops):
                    return {"ok": False, "error": "ops must be among " + ", ".join(HOLDABLE)}
                self.holding = {HOLDABLE[op] for op in ops}
                return {"ok": True}
            if cmd == "held":
                return {"ok": True, "held": self.held}
            if cmd == "release":
                self.release()
                return {"ok": True}
            if cmd == "keepalive":
                sent = 0
                for conn in list(self.notifying):
                    report = struct.pack("<HHII", self.report_seq & 0xFFFF, REPORT_KEEPALIVE,
                                         int(time.monotonic() * 1e6) & 0xFFFFFFFF, 0)
                    self.report_seq += 1
                    try:
                        conn.sendall(report)
                        sent += 1
                    except OSError:
                        pass
                return {"ok": True, "sent": sent}
            if cmd == "clients":
                return {"ok": True, "connections": len(self.connections),
                        "accepted": self.accepted, "closed_by_nc": self.closed_by_nc}
        if cmd == "vanish":
            self.vanish()
            return {"ok": True}
        if cmd == "quit":
            return {"ok": True}
        return {"ok": False, "error": "unknown command"}


def receive_exactly(conn, count):
    data = b""
    while len(data) < count:
        chunk = conn.recv(count - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def reply(message):
    sys.stdout.write(json.dumps(message, separators=(",", ":")) + "\n")
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--refuse", action="store_true")
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--hold", default="")
    args = parser.parse_args()

    daemon = Daemon()
    daemon.holding = {HOLDABLE[op] for op in args.hold.split(",") if op}
    family = socket.AF_INET6 if ":" in args.bind else socket.AF_INET
    daemon.listener = socket.socket(family, socket.SOCK_STREAM)
    daemon.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    daemon.listener.bind((args.bind, args.port))
    if not args.refuse:
        daemon.listener.listen(8)
        threading.Thread(target=daemon.accept_loop, daemon=True).start()
    reply({"port": daemon.listener.getsockname()[1]})

    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            request = json.loads(line)
        except ValueError:
            reply({"ok": False, "error": "bad JSON"})
            continue
        reply(daemon.control(request))
        if request.get("cmd") == "quit":
            break
    daemon.vanish()


if __name__ == "__main__":
    main()
