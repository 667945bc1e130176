#!/usr/bin/env python3
"""Hours of running with faults: the real program, the simulated bus in wire
timing and the fake pigpio daemon, with a random fault every few seconds.

    soak.py --minutes N --vorlix BIN --owsim BIN --pigpiod SCRIPT [--seed S] [--faults K,K...]

Run it as root under tests/support/with_display.sh (bench/soak.sh does): it
re-executes itself in a private mount namespace with its own /dev, as the
end-to-end tests do, and offers the simulated adapter there as ttyOW0.

Eight sensors (DS18B20 parts of every family, genuine and clones, and
DS18S20) drift back and forth across their thresholds: three around the
default 90.0, five around 80.0, a threshold typed in through the dialog.
After each fault clears, every row must show its temperature again within
two cycles, and the daemon's pin levels must agree with the state column.
A sensor that loses its supply and gets it back shows what its family's
power-up scratchpad gives; the summary counts that per family, with the
outputs it switched on. While the daemon does not answer (stopped with
SIGSTOP, or a service of another kind on its port that never answers), no
cycle may come more than a second late, and the state column must say that
the outputs are not driven. Memory, descriptors, threads and processor time of
the program are sampled throughout; the summary at the end says whether the
targets were met (exit status 0) or not (1).
"""

import argparse
import os
import random
import re
import signal
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402
from harness import (OUTPUT_PINS, BusSimulator, FakeDaemon, HarnessError,  # noqa: E402
                     Vorlix, make_rom, private_dev, search_order)

PORT_NAME = "ttyOW0"
CYCLE_S = 1.0
# A row shows a temperature in the cycle after the one that started its
# conversion: two cycles, plus the run time of the second and the time it
# takes to read the table through the accessibility bus.
RECOVERY_LIMIT_S = 2 * CYCLE_S + 0.5
GIVE_UP_S = 15.0
STALL_S = 3.0
RSS_GROWTH_LIMIT_KIB = 1024
WRITE_FAILED = "Ошибка функции gpio_write"
TEMPERATURE = re.compile(r"^-?\d+\.\d$")
CRC_FAILED = "Ошибка CRC"
# A row shows its sensor's temperature when it is within this much of the
# value the sensor has now: the reading is one to two cycles old and the
# drift is at most 0.42 degC/s.
PLAUSIBLE_C = 2.0
# The values that no sensor here ever has (the drifts stay 0.5 degC clear
# of 85.0): the power-up values and nine zero bytes.
NEVER_MEASURED = ("85.0", "25.0", "0.0")
# The parts whose power-up scratchpad the program tells from a reading.
POWER_UP_PATTERN = ("A", "B", "C", "DS18S20")

# (family, DS18B20 part as owsim's --clone names it, serial, centre of the
# drift, its period in seconds); a row's threshold is its centre. The serials
# follow each part's ROM pattern.
SENSORS = [
    (0x28, "A", 0x00000B7A1CF1, 80.0, 47),
    (0x28, "B", 0x5A1E0C02A0FF, 80.0, 61),
    (0x10, None, 0x0008012C1B8A, 90.0, 53),
    (0x28, "C", 0x2B0C1F9E64B3, 80.0, 71),
    (0x10, None, 0x0008025B1E44, 80.0, 43),
    (0x28, "D2", 0x3C51917704C5, 90.0, 83),
    (0x28, "D1", 0x7A2E41C30D06, 80.0, 57),
    (0x10, None, 0x000803AA0117, 90.0, 67),
]
AMPLITUDE = 4.5
FAMILIES = ("A", "B", "C", "D1", "D2", "DS18S20")

# replug: the supply lost for 50 ms between a conversion start and the read;
# low: the data line held low through one scratchpad read.
# handshake: the daemon restarted, answering the probe but holding its reply
# to the client library's notification request; slow: every reply 250 or
# 600 ms late for a while.
FAULT_KINDS = ("unplug", "crc", "drop", "extra", "late", "mute", "vanish", "daemon", "replug", "low",
               "stuck", "foreign", "handshake", "slow")
SLOW_REPLY_MS = (250, 600)
# How long a row's state cell may disagree with its pin without showing the
# write error: the write's hand-over, the next one, and the reading. A
# restarted daemon is first written to in the cycle after it started, so
# its rows may take one cycle more.
STALE_LIMIT_S = 2 * CYCLE_S + 0.5
HANDSHAKE_STALE_LIMIT_S = STALE_LIMIT_S + CYCLE_S
POWER_FAULTS = ("unplug", "replug")
# The faults of a daemon that takes connections and never answers, and how
# late a cycle may come meanwhile.
SILENT_DAEMON_KINDS = ("stuck", "foreign")
CYCLE_DELAY_LIMIT_S = 1.0


def triangle(x):
    """-1 .. 1 .. -1 over one unit of x."""
    x %= 1.0
    return 4 * x - 1 if x < 0.5 else 3 - 4 * x


class Sensor:
    def __init__(self, index, family, model, serial, centre, period):
        self.rom = make_rom(family, serial)
        self.model = model
        self.family = model or "DS18S20"
        self.centre = centre
        self.period = period
        self.phase = index / len(SENSORS)

    def celsius(self, t):
        return round(self.centre + AMPLITUDE * triangle(t / self.period + self.phase), 3)


def proc_sample(pid):
    status = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            status[key] = value.split()
    return {
        "t": time.monotonic(),
        "rss_kib": int(status["VmRSS"][0]),
        "threads": int(status["Threads"][0]),
        "fds": len(os.listdir(f"/proc/{pid}/fd")),
        "cpu_s": harness.process_cpu_seconds(pid),
    }


class Soak:
    def __init__(self, args):
        self.args = args
        self.random = random.Random(args.seed)
        self.kinds = args.faults
        self.sensors = [Sensor(i, *s) for i, s in enumerate(SENSORS)]
        self.order = search_order([s.rom for s in self.sensors])
        self.by_row = [next(s for s in self.sensors if s.rom == rom) for rom in self.order]
        self.t0 = time.monotonic()
        self.sim = None
        self.daemon = None
        self.daemon_port = 0
        self.vorlix = None
        self.last_temps = 0.0
        self.last_sample = 0.0
        self.last_log = 0.0
        self.samples = []
        self.cycle_times = []   # wall-clock times of the cycles, from the daemon's log
        self.down = []          # (start, end) wall-clock times the daemon was away
        self.faults = []        # one dict per fault
        self.mismatches = []
        self.pin_checks = 0
        self.zero_shown = 0          # table readings with 0.0 in a row
        self.between_faults = {f: [0, 0] for f in FAMILIES}   # family: rows right, rows read
        self.wrong_between = []
        self.measuring = False
        self.daemon_away_checks = 0
        self.daemon_away_unshown = 0
        self.quiet_cpu_s = 0.0
        self.quiet_s = 0.0
        self.silent = None            # the fault of a daemon that does not answer, while it lasts
        self.silent_faults = []       # one dict per such fault
        self.spell = None             # a held handshake or slow replies, while it lasts
        self.last_watch = 0.0
        self.disagree_since = {}      # row: (first seen, state, pin) of a disagreement
        self.stale = []               # (kind, row, state, pin, seconds) of disagreements over STALE_LIMIT_S
        self.spell_checks = 0
        self.spell_faults = {"handshake": 0, "slow": 0}

    # -- the world

    def start_sim(self):
        now = time.monotonic() - self.t0
        self.sim = BusSimulator(self.args.owsim, PORT_NAME,
                                [(s.rom, s.celsius(now)) + ((s.model,) if s.model else ())
                                 for s in self.sensors], ["--wire"])
        self.send_temperatures(force=True)

    def start_daemon(self, hold=()):
        self.daemon = FakeDaemon(self.args.pigpiod, port=self.daemon_port, hold=hold)
        self.daemon_port = self.daemon.port

    def send_temperatures(self, force=False):
        now = time.monotonic()
        if not force and now - self.last_temps < 1.0:
            return
        self.last_temps = now
        for s in self.sensors:
            self.sim.set_temperature(s.rom, s.celsius(now - self.t0))

    def fetch_daemon_log(self):
        if self.daemon is None:
            return
        entries = self.daemon.request("log")["log"]
        self.daemon.request("clear")
        # The first pin is written first in every cycle.
        self.cycle_times += [e["t"] for e in entries if e["op"] == "WRITE" and e["gpio"] == OUTPUT_PINS[0]]

    def tick(self):
        """What runs all the time: temperatures, samples, the daemon's log."""
        now = time.monotonic()
        if self.sim is not None:
            self.send_temperatures()
        if self.silent is not None:
            self.watch_silent_daemon()
        if self.spell is not None and now - self.last_watch >= 0.5:
            self.last_watch = now
            self.watch_states()
        if now - self.last_sample >= 5.0:
            self.last_sample = now
            self.samples.append(proc_sample(self.vorlix.pid))
        if now - self.last_log >= 10.0:
            self.last_log = now
            self.fetch_daemon_log()
        if not self.vorlix.running():
            raise HarnessError(f"vorlix ended with {self.vorlix.proc.returncode}: {self.vorlix.output()}")

    def pause(self, seconds):
        """Waits without looking at the table, so that the program's
        processor time then is its own and not that of serving the table
        to the accessibility bus."""
        start = proc_sample(self.vorlix.pid)
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.tick()
            time.sleep(min(0.1, max(0.0, end - time.monotonic())))
        if self.measuring:
            stop = proc_sample(self.vorlix.pid)
            self.quiet_cpu_s += stop["cpu_s"] - start["cpu_s"]
            self.quiet_s += stop["t"] - start["t"]

    def last_cycle(self):
        """Wall-clock time of the last cycle in the daemon's log, or None."""
        if self.daemon is None:
            return None
        entries = self.daemon.request("log")["log"]
        times = [e["t"] for e in entries if e["op"] == "WRITE" and e["gpio"] == OUTPUT_PINS[0]]
        return times[-1] if times else None

    def between_cycles(self):
        """Waits for the quiet part of a cycle period: the outputs are
        written at the end of the reads, the conversion start follows at
        once, and the next cycle starts a period after the last one."""
        last = self.last_cycle()
        if last is None:
            return
        target = last + 0.3
        while target < time.time():
            target += CYCLE_S
        self.pause(target - time.time())

    def rows(self):
        for attempt in range(10):
            try:
                rows = self.vorlix.rows()
                break
            except Exception:
                if attempt == 9:
                    raise
                time.sleep(0.05)
        self.zero_shown += any(r[1] == "0.0" for r in rows)
        return rows

    def pin_levels(self):
        levels = self.daemon.levels()
        return [levels.get(pin) for pin in OUTPUT_PINS]

    def states_and_pins(self):
        """The state column and the pins at one moment: rows read before and
        after the pins, until no cycle came in between."""
        for _ in range(10):
            before = self.rows()
            pins = self.pin_levels()
            after = self.rows()
            if before == after:
                return [row[4] for row in after], pins
        raise HarnessError("the table changed at every reading")

    def outputs_agree(self):
        states, pins = self.states_and_pins()
        if WRITE_FAILED in states:
            return None
        wanted = [1 if state == "Вкл" else 0 for state in states]
        wanted += [0] * (len(OUTPUT_PINS) - len(wanted))
        return (wanted == pins, states, pins)

    # -- start-up

    def set_threshold(self, row, text):
        v = self.vorlix
        v.double_click_row(row)
        v.wait_dialog().type_and_confirm(text)
        v.wait_no_dialog()
        v.wait_rows(f"threshold {text} in row {row}", lambda r: r[row][2] == text)

    def set_up(self):
        self.start_daemon()
        self.start_sim()
        self.vorlix = Vorlix(self.args.vorlix, self.daemon.env())
        self.vorlix.wait_main_window()
        self.vorlix.pick_port(PORT_NAME)
        self.vorlix.press_search()
        self.vorlix.wait_rows("eight rows", lambda r: len(r) == len(SENSORS))
        for row, sensor in enumerate(self.by_row):
            if sensor.centre != 90.0:
                self.set_threshold(row, f"{sensor.centre:.1f}")
        self.vorlix.wait_rows("temperatures", self.all_shown, timeout=10)
        self.pause(5.0)
        self.fetch_daemon_log()
        self.cycle_times = []
        self.samples = [proc_sample(self.vorlix.pid)]
        self.start_wall = time.time()
        self.measuring = True

    def shows_its_temperature(self, row, text):
        """The text is a temperature near the one the row's sensor has now,
        and none that these sensors never have."""
        if not TEMPERATURE.match(text) or text in NEVER_MEASURED:
            return False
        now = self.by_row[row].celsius(time.monotonic() - self.t0)
        return abs(float(text) - now) <= PLAUSIBLE_C

    def all_shown(self, rows):
        """Every row shows its sensor's temperature."""
        return len(rows) == len(SENSORS) and all(
            self.shows_its_temperature(i, r[1]) for i, r in enumerate(rows))

    def note_readings(self, rows):
        """Between faults every row of every family shows its temperature."""
        for i, r in enumerate(rows):
            tally = self.between_faults[self.by_row[i].family]
            tally[1] += 1
            if self.shows_its_temperature(i, r[1]):
                tally[0] += 1
            elif len(self.wrong_between) < 5:
                self.wrong_between.append((self.by_row[i].family, r[1],
                                           round(self.by_row[i].celsius(time.monotonic() - self.t0), 2)))

    def note_power_up(self, fault, row, text):
        """What a row showed when its sensor had power again, and the
        output then."""
        states, pins = self.states_and_pins()
        fault["power_up"] = {"shown": text, "reading": self.shows_its_temperature(row, text),
                             "state": states[row], "pin": pins[row]}

    # -- faults

    def inject(self, kind):
        """Starts the fault; returns what clears it (None: it clears itself)."""
        r = self.random
        sensor = r.choice(self.sensors)
        rom = harness.rom_hex(sensor.rom)
        if kind == "unplug":
            self.sim.unplug(sensor.rom)
            return r.uniform(2, 6), lambda: self.sim.plug(sensor.rom), sensor
        if kind == "replug":
            # A short break of the sensor's supply: it powers up again.
            self.sim.unplug(sensor.rom)
            time.sleep(0.05)
            self.sim.plug(sensor.rom)
            return 0, None, sensor
        if kind == "low":
            self.sim.command(f"low {rom} 1")
            return 0, None, sensor
        # Echo faults that clear themselves start with the next cycle's first
        # exchange and are used up within that cycle: a corrupted read of one
        # sensor; missing echoes, which fail at most the eight resets of its
        # reads; surplus echoes; echoes later than the reset's limit.
        echo_faults = {
            "crc": lambda: f"crc {rom} 1",
            "drop": lambda: f"drop {r.randint(1, len(SENSORS))}",
            "extra": lambda: f"extra {r.randint(1, 5)}",
            "late": lambda: f"late {r.randint(40, 80)} {r.randint(1, 3)}",
        }
        if kind in echo_faults:
            self.sim.command(echo_faults[kind]())
            return 0, None, sensor if kind == "crc" else None
        if kind == "mute":
            self.sim.command("mute on")
            return r.uniform(2, 6), lambda: self.sim.command("mute off"), None
        if kind == "vanish":
            self.sim.vanish()
            self.sim.close()
            self.sim = None
            return r.uniform(2, 6), self.start_sim, None
        if kind in SILENT_DAEMON_KINDS:
            return self.silence_daemon(kind)
        if kind == "handshake":
            self.fetch_daemon_log()
            self.daemon.proc.kill()
            self.daemon.proc.wait()
            self.daemon.close()
            self.start_daemon(hold=("noib",))
            self.down.append([time.time(), None])
            return self.begin_spell(kind, lambda: self.daemon.request("release"))
        if kind == "slow":
            self.daemon.request("delay", ms=r.choice(SLOW_REPLY_MS))
            self.down.append([time.time(), None])
            return self.begin_spell(kind, lambda: self.daemon.request("delay", ms=0))
        if kind == "daemon":
            self.fetch_daemon_log()
            self.daemon.proc.kill()
            self.daemon.proc.wait()
            self.daemon.close()
            self.daemon = None
            self.down.append([time.time(), None])
            return r.uniform(1.5, 5), self.restart_daemon, None
        raise ValueError(kind)

    def restart_daemon(self):
        # At least one cycle has written its outputs since the daemon went.
        self.daemon_away_checks += 1
        if any(row[4] != WRITE_FAILED for row in self.rows()):
            self.daemon_away_unshown += 1
        self.start_daemon()
        self.down[-1][1] = time.time()

    # -- a held handshake, slow replies: every row's state is its pin's level or the write error

    def begin_spell(self, kind, release):
        self.spell = kind
        self.spell_started = time.monotonic()
        self.spell_faults[kind] += 1
        self.disagree_since = {}

        def clear():
            release()
            self.down[-1][1] = time.time()
            # The states catch up once writes are answered again (await_recovery).
            self.spell = None
        return self.random.uniform(2, 8), clear, None

    def watch_states(self):
        """A row whose state is neither the write error nor its pin's level
        for longer than STALE_LIMIT_S is stale."""
        states, pins = self.states_and_pins()
        self.spell_checks += 1
        now = time.monotonic()
        # The daemon started again knows no level: nothing is written to it
        # while its handshake is held, and the rows must say so.
        if self.spell == "handshake":
            if now - self.spell_started > HANDSHAKE_STALE_LIMIT_S:
                for row, state in enumerate(states):
                    if state != WRITE_FAILED:
                        self.stale.append((self.spell, row, state, None, now - self.spell_started, now))
            return
        for row, state in enumerate(states):
            pin = pins[row]
            level = 1 if state == "Вкл" else 0
            if state == WRITE_FAILED or pin is None or level == pin:
                self.disagree_since.pop(row, None)
                continue
            first = self.disagree_since.setdefault(row, (now, state, pin))
            if first[1:] != (state, pin):
                self.disagree_since[row] = (now, state, pin)
            elif now - first[0] > STALE_LIMIT_S and not any(s[1] == row and s[5] == first[0] for s in self.stale):
                self.stale.append((self.spell, row, state, pin, now - first[0], first[0]))

    # -- a daemon that takes connections and never answers

    def silence_daemon(self, kind):
        """stuck: the daemon's process stopped; foreign: the daemon gone and
        its port taken by a service that accepts and never answers."""
        self.fetch_daemon_log()
        fault = {"kind": kind, "converts": [], "late": [], "states_seen": 0, "states_unshown": 0}
        if kind == "stuck":
            daemon = self.daemon
            os.kill(daemon.proc.pid, signal.SIGSTOP)
            # Nothing may ask it anything until it runs again.
            self.daemon = None

            def clear():
                os.kill(daemon.proc.pid, signal.SIGCONT)
                self.daemon = daemon
                self.end_silence()
        else:
            self.daemon.proc.kill()
            self.daemon.proc.wait()
            self.daemon.close()
            self.daemon = None
            listener = harness.SilentListener(self.daemon_port)

            def clear():
                listener.close()
                self.start_daemon()
                self.end_silence()
        self.down.append([time.time(), None])
        fault["converts"].append((time.monotonic(), self.sim.counters()["convert_t"]))
        self.silent = fault
        return self.random.uniform(2, 6), clear, None

    def watch_silent_daemon(self):
        """Each conversion start (the end of a cycle) as the bus sees it,
        and the state column once a cycle has passed since the fault."""
        fault = self.silent
        now = time.monotonic()
        count = self.sim.counters()["convert_t"]
        last_t, last_count = fault["converts"][-1]
        if count != last_count:
            fault["converts"].append((now, count))
        elif now - last_t > CYCLE_S + CYCLE_DELAY_LIMIT_S and not fault["late"]:
            fault["late"].append(now - last_t)
        if now - fault["converts"][0][0] > 2 * CYCLE_S and now - fault.get("states_at", 0) > CYCLE_S:
            fault["states_at"] = now
            fault["states_seen"] += 1
            if any(row[4] != WRITE_FAILED for row in self.rows()):
                fault["states_unshown"] += 1

    def end_silence(self):
        fault = self.silent
        self.silent = None
        self.down[-1][1] = time.time()
        times = [t for t, _ in fault["converts"]]
        fault["longest_gap_s"] = max((b - a for a, b in zip(times, times[1:])), default=0.0)
        fault["cycles"] = fault["converts"][-1][1] - fault["converts"][0][1]
        del fault["converts"]
        self.silent_faults.append(fault)

    def await_effect(self, fault, injected, sensor):
        """For a fault that clears itself in the cycle it hits: the moment the
        table first shows it, or None when it passed unseen. Notes what the
        fault's sensor's row showed then."""
        row = self.order.index(sensor.rom) if sensor is not None else None
        while time.monotonic() < injected + 2 * CYCLE_S + 0.5:
            self.tick()
            rows = self.rows()
            if not self.all_shown(rows):
                if row is not None:
                    fault["shown"] = rows[row][1]
                    if fault["kind"] in POWER_FAULTS:
                        self.note_power_up(fault, row, rows[row][1])
                return time.monotonic()
            time.sleep(0.05)
        return None

    def await_recovery(self, fault, cleared, sensor):
        """Polls the table until every row shows its temperature and the pins
        agree with the state column: the time that took. Notes what an
        unplugged sensor's row shows first once it has power again, and
        every disagreement of pins and state cells."""
        deadline = cleared + GIVE_UP_S
        row = self.order.index(sensor.rom) if sensor is not None else None
        watch_power_up = fault["kind"] == "unplug" and "power_up" not in fault
        noted_mismatch = False
        trace = []
        while time.monotonic() < deadline:
            self.tick()
            rows = self.rows()
            texts = [r[1] for r in rows]
            if not trace or trace[-1][1] != texts:
                trace.append((round(time.monotonic() - cleared, 2), texts))
            fault["trace"] = trace
            # Unplugged, the row shows the failed CRC of a sensor that does
            # not answer; whatever it shows next is its first read with power.
            if watch_power_up and rows[row][1] != CRC_FAILED:
                watch_power_up = False
                self.note_power_up(fault, row, rows[row][1])
            if self.all_shown(rows):
                agree = self.outputs_agree()
                if agree is not None:
                    self.pin_checks += 1
                    if agree[0]:
                        return time.monotonic() - cleared
                    # After slow replies the round under way still ends
                    # late; watch_states judged those rows while it lasted.
                    if not noted_mismatch and fault["kind"] != "slow":
                        noted_mismatch = True
                        self.mismatches.append((fault["kind"], agree[1], agree[2]))
            time.sleep(0.05)
        return None

    def run_fault(self, kind):
        if kind in ("crc", "drop", "extra", "late", "replug", "low"):
            self.between_cycles()
        fault = {"kind": kind, "at": time.monotonic() - self.t0}
        rows = self.rows()
        if not self.faults or self.faults[-1]["recovery_s"] is not None:
            self.note_readings(rows)
        hold, clear, sensor = self.inject(kind)
        fault["family"] = sensor.family if sensor is not None else None
        injected = time.monotonic()
        if clear is not None:
            self.pause(hold)
            clear()
            cleared = time.monotonic()
        else:
            cleared = self.await_effect(fault, injected, sensor)
            fault["seen"] = cleared is not None
            if kind == "replug" and not fault["seen"]:
                # Nothing but temperatures: it showed a reading.
                row = self.order.index(sensor.rom)
                self.note_power_up(fault, row, self.rows()[row][1])
        if cleared is None:
            fault["recovery_s"] = 0.0
        else:
            fault["recovery_s"] = self.await_recovery(fault, cleared, sensor)
        self.faults.append(fault)
        if self.args.verbose:
            print(f"soak: {kind} at {fault['at']:.0f} s, recovered in {fault['recovery_s']}", file=sys.stderr)
            if fault["recovery_s"] is None or fault["recovery_s"] > RECOVERY_LIMIT_S:
                for line in fault.get("trace", []):
                    print(f"    {line}", file=sys.stderr)
        if fault["recovery_s"] is None:
            print(f"soak: not recovered from {kind} at {fault['at']:.0f} s: {self.rows()}",
                  file=sys.stderr)

    def run(self):
        self.set_up()
        end = time.monotonic() + self.args.minutes * 60
        while time.monotonic() < end:
            self.pause(self.random.uniform(2, 5))
            if time.monotonic() >= end:
                break
            self.run_fault(self.random.choice(self.kinds))
        self.pause(5.0)
        self.fetch_daemon_log()
        agree = self.outputs_agree()
        self.pin_checks += 1
        if agree is None or not agree[0]:
            self.mismatches.append(("end", agree and agree[1], agree and agree[2]))
        self.samples.append(proc_sample(self.vorlix.pid))
        return self.summary()

    # -- the summary

    def stalls(self):
        """Gaps between cycles over STALL_S that no absence of the daemon explains."""
        times = sorted(t for t in self.cycle_times if t >= self.start_wall)
        found = []
        longest = 0.0
        for a, b in zip(times, times[1:]):
            explained = any(start <= b and (end is None or end >= a) for start, end in self.down)
            if explained:
                continue
            longest = max(longest, b - a)
            if b - a > STALL_S:
                found.append((a - self.start_wall, b - a))
        return found, longest, len(times)

    def summary(self):
        lines = []
        first, last = self.samples[0], self.samples[-1]
        run_s = last["t"] - first["t"]
        stalls, longest, cycles = self.stalls()
        parts = ", ".join(f"{f} {sum(s.family == f for s in self.sensors)}" for f in FAMILIES)
        lines.append(f"soak: {run_s / 60:.1f} min with faults, seed {self.args.seed}, 8 sensors "
                     f"({parts}) in wire timing, {cycles} cycles in the daemon's log")
        lines.append("faults by kind: count, recovered within two cycles, recovery s min / median / max")
        recovered_all = True
        for kind in dict.fromkeys(self.kinds):
            times = [f["recovery_s"] for f in self.faults if f["kind"] == kind]
            if not times:
                continue
            done = [t for t in times if t is not None]
            within = [t for t in done if t <= RECOVERY_LIMIT_S]
            recovered_all &= len(within) == len(times)
            spread = (f"{min(done):.2f} / {statistics.median(done):.2f} / {max(done):.2f}"
                      if done else "-")
            lines.append(f"  {kind:9} {len(times):4} {len(within):4}   {spread}")
        unseen = sum(f.get("seen") is False for f in self.faults)
        kept = sum(f.get("seen") is False and f["kind"] == "replug" and f["family"] == "D2" for f in self.faults)
        lines.append(f"faults that passed without showing in the table: {unseen} "
                     f"({kept} replugs of the D2, whose supercap keeps its reading)")
        lines.append(f"faults: {len(self.faults)}, not recovered: "
                     f"{sum(f['recovery_s'] is None for f in self.faults)}, later than two cycles: "
                     f"{sum(f['recovery_s'] is not None and f['recovery_s'] > RECOVERY_LIMIT_S for f in self.faults)}")
        lines.append(f"pins against the state column: {len(self.mismatches)} mismatches in "
                     f"{self.pin_checks} checks")
        for kind, states, pins in self.mismatches[:5]:
            lines.append(f"  after {kind}: states {states}, pins {pins}")
        if self.silent_faults:
            late = sum(bool(f["late"]) or f["longest_gap_s"] > CYCLE_S + CYCLE_DELAY_LIMIT_S
                       for f in self.silent_faults)
            seen = sum(f["states_seen"] for f in self.silent_faults)
            unshown = sum(f["states_unshown"] for f in self.silent_faults)
            lines.append(f"daemon not answering ({len(self.silent_faults)} times): "
                         f"{sum(f['cycles'] for f in self.silent_faults)} cycles meanwhile, longest gap "
                         f"between two {max(f['longest_gap_s'] for f in self.silent_faults):.2f} s, "
                         f"{late} times a cycle more than {CYCLE_DELAY_LIMIT_S:.0f} s late; the state column "
                         f"showed \"{WRITE_FAILED}\" in every row {seen - unshown} of {seen} times")
        if self.spell_checks:
            lines.append(f"held handshakes {self.spell_faults['handshake']}, slow spells "
                         f"{self.spell_faults['slow']} ({' or '.join(map(str, SLOW_REPLY_MS))} ms per reply): "
                         f"{len(self.stale)} rows with a state neither their pin's nor \"{WRITE_FAILED}\" for "
                         f"over {STALE_LIMIT_S:.1f} s, in {self.spell_checks} readings of states and pins")
            for kind, row, state, pin, seconds, _ in self.stale[:5]:
                lines.append(f"  {kind}: row {row} \"{state}\" against pin {pin} for {seconds:.1f} s")
        if self.daemon_away_checks:
            lines.append(f"daemon away: the state column showed \"{WRITE_FAILED}\" in every row "
                         f"{self.daemon_away_checks - self.daemon_away_unshown} of "
                         f"{self.daemon_away_checks} times")
        lines.append(f"stalled cycles (gap over {STALL_S:.0f} s no fault explains): {len(stalls)}; "
                     f"longest gap otherwise {longest:.2f} s")
        for at, gap in stalls[:5]:
            lines.append(f"  at {at:.0f} s: {gap:.1f} s")
        power_up_on, power_up_numbers = self.summarise_power_ups(lines)
        lows = [f for f in self.faults if f["kind"] == "low"]
        if lows:
            lines.append(f"line held low through a read: {len(lows)} times, its row showed "
                         f"\"{CRC_FAILED}\" {sum(f.get('shown') == CRC_FAILED for f in lows)} times")
        lines.append(f"table readings with 0.0 in a row: {self.zero_shown}")
        right = ", ".join(f"{f} {t[0]}/{t[1]}" for f, t in self.between_faults.items() if t[1])
        lines.append(f"rows showing their temperature before each fault, by family: {right}")
        for family, text, celsius in self.wrong_between:
            lines.append(f"  {family}: \"{text}\" at {celsius}")
        growth = last["rss_kib"] - first["rss_kib"]
        lines.append(f"RSS: {first['rss_kib']} KiB at start, {last['rss_kib']} KiB at end ({growth:+d} KiB), "
                     f"largest {max(s['rss_kib'] for s in self.samples)} KiB")
        lines.append(f"descriptors: {first['fds']} at start, {last['fds']} at end, "
                     f"most {max(s['fds'] for s in self.samples)}")
        lines.append(f"threads: {first['threads']} at start, {last['threads']} at end")
        cpu = last["cpu_s"] - first["cpu_s"]
        quiet = self.quiet_cpu_s * 1000 / max(self.quiet_s / CYCLE_S, 1)
        lines.append(f"CPU: {quiet:.2f} ms per cycle between faults, with nobody reading the table "
                     f"({self.quiet_s / 60:.1f} min); {cpu * 1000 / max(run_s / CYCLE_S, 1):.2f} ms per "
                     f"cycle over the whole run, the table read every 50 ms after each fault "
                     f"({100 * cpu / max(run_s, 1e-9):.2f} % of one core)")
        met = {
            "RSS growth under 1 MiB": growth < RSS_GROWTH_LIMIT_KIB,
            "same descriptors at the end": last["fds"] == first["fds"],
            "no stalled cycle": not stalls,
            "every fault recovered within two cycles": recovered_all,
            "no mismatch between pins and state cells": not self.mismatches and not self.daemon_away_unshown,
            "no power-up value shown or switching an output where its pattern shows":
                not power_up_on and not power_up_numbers,
            "no 0.0 from nine zero bytes": self.zero_shown == 0,
            "every family read right between faults":
                all(t[0] == t[1] for t in self.between_faults.values()),
            "no cycle over a second late while the daemon did not answer":
                all(not f["late"] and f["longest_gap_s"] <= CYCLE_S + CYCLE_DELAY_LIMIT_S
                    for f in self.silent_faults),
            "outputs shown as not driven while the daemon did not answer":
                not any(f["states_unshown"] for f in self.silent_faults),
            "no stale state through held handshakes and slow spells": not self.stale,
        }
        missed = [what for what, ok in met.items() if not ok]
        lines.append("targets: " + ("all met" if not missed else "missed: " + "; ".join(missed)))
        return "\n".join(lines), not missed

    def summarise_power_ups(self, lines):
        """What a row showed when its sensor had power again, per family and
        kind: the text, or "a reading" for its temperature; and the outputs
        on while a value the sensor never had was shown. Returns those
        switched on and the numbers shown, for the parts whose power-up
        pattern the program knows."""
        power = [f for f in self.faults if f["kind"] in POWER_FAULTS and "power_up" in f]
        if not power:
            return 0, 0
        lines.append("power lost and back (unplug 2-6 s, replug 50 ms before the read), what the row "
                     "showed next, by family:")
        pattern_on = 0
        pattern_numbers = 0
        for family in FAMILIES:
            for kind in POWER_FAULTS:
                seen = [f["power_up"] for f in power if f["family"] == family and f["kind"] == kind]
                if not seen:
                    continue
                outcomes = {}
                switched_on = 0
                for p in seen:
                    shown = "a reading" if p["reading"] else p["shown"]
                    outcomes[shown] = outcomes.get(shown, 0) + 1
                    if not p["reading"] and TEMPERATURE.match(p["shown"]):
                        on = p["state"] == "Вкл" or p["pin"] == 1
                        switched_on += on
                        if family in POWER_UP_PATTERN:
                            pattern_numbers += 1
                            pattern_on += on
                text = ", ".join(f"{shown} {n}" for shown, n in sorted(outcomes.items()))
                lines.append(f"  {family:7} {kind:6} {len(seen):4}: {text}; outputs on by a value "
                             f"never measured: {switched_on}")
        return pattern_on, pattern_numbers

    def close(self):
        if self.vorlix is not None:
            self.vorlix.kill()
        if self.sim is not None:
            self.sim.close()
        if self.daemon is not None:
            self.daemon.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--minutes", type=float, default=60)
    parser.add_argument("--vorlix", required=True)
    parser.add_argument("--owsim", required=True)
    parser.add_argument("--pigpiod", required=True)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--verbose", action="store_true", help="every fault as it happens")
    parser.add_argument("--faults", default=",".join(FAULT_KINDS),
                        help="the kinds of fault to inject, comma-separated: " + ", ".join(FAULT_KINDS))
    args = parser.parse_args()
    if args.seed is None:
        args.seed = int.from_bytes(os.urandom(2), "little")
    args.faults = [k for k in args.faults.split(",") if k]
    unknown = set(args.faults) - set(FAULT_KINDS)
    if unknown or not args.faults:
        parser.error(f"unknown fault kinds: {', '.join(sorted(unknown)) or 'none given'}")
    reason = harness.enter_namespace_or_reason(sys.argv)
    if reason is None:
        reason = harness.gui_reason()
    if reason:
        print(f"soak: cannot run here: {reason}", file=sys.stderr)
        sys.exit(2)
    soak = Soak(args)
    with private_dev():
        try:
            text, ok = soak.run()
        finally:
            soak.close()
    print(text)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
