#!/usr/bin/env python3
"""The two output paths side by side, in one run: the eight writes of a
cycle (outputs_bench), the program's CPU per cycle with eight sensors, and
start to window. Paths take turns, ROUNDS times each; medians and the
ratios character device / daemon are printed. A first run, not counted,
warms the caches.

    bench/vm-outputs.sh [build dir]      boots the virtual machine and runs this

Inside the machine (as root, under tests/support/with_display.sh):

    vm_outputs.py --vorlix BIN --owsim BIN --pigpiod SCRIPT --outputs-bench BIN [--rounds N]
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "vm"))
import harness  # noqa: E402
from gpiosim import Chip  # noqa: E402
from harness import BusSimulator, FakeDaemon, Vorlix, make_rom, private_dev  # noqa: E402

SENSORS = [(make_rom(0x28, 0x100 + i), 20.0 + 10 * i) for i in range(8)]
CPU_WINDOW = 20.0  # seconds of cycles measured per run
START_BUDGET = 60.0


def program_run(args, nodes, daemon_env):
    """(seconds from start to window, CPU seconds per cycle) of one run."""
    with private_dev(nodes):
        sim = BusSimulator(args.owsim, "ttyOW0", SENSORS)
        try:
            started = time.monotonic()
            v = Vorlix(args.vorlix, daemon_env)
            try:
                v.wait_main_window(START_BUDGET)
                to_window = time.monotonic() - started
                v.pick_port("ttyOW0")
                v.press_search()
                v.wait_rows("the temperatures", lambda rows: len(rows) == 8
                            and all(r[1] for r in rows), START_BUDGET)
                reads, cpu = sim.counters()["read_scratchpad"], harness.process_cpu_seconds(v.pid)
                time.sleep(CPU_WINDOW)
                cycles = (sim.counters()["read_scratchpad"] - reads) / len(SENSORS)
                cpu = harness.process_cpu_seconds(v.pid) - cpu
            finally:
                v.kill()
        finally:
            sim.close()
    return to_window, cpu / cycles


def writes_run(args, nodes, daemon_env):
    """CPU microseconds of the eight writes of one cycle."""
    with private_dev(nodes):
        env = dict(os.environ, **daemon_env)
        out = subprocess.run([args.outputs_bench], env=env, check=True, text=True,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    return float(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    for name in ("--vorlix", "--owsim", "--pigpiod", "--outputs-bench"):
        parser.add_argument(name, required=True)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    reason = harness.enter_namespace_or_reason(sys.argv) or harness.gui_reason()
    if reason:
        sys.exit(f"vm_outputs.py: {reason}")
    harness.quiet_warnings()

    Chip("gpio-brcmstb", 32)
    header = Chip("pinctrl-rp1", 54)
    nodes = [(header.chip_name, header.rdev())]
    daemon = FakeDaemon(args.pigpiod)
    paths = {"chardev": {}, "daemon": daemon.env()}
    figures = {(path, what): [] for path in paths for what in ("writes", "window", "cycle")}
    try:
        # The first start of GTK reads its files over 9p: not counted.
        program_run(args, nodes, paths["daemon"])
        for turn in range(args.rounds):
            for path in sorted(paths, reverse=turn % 2 == 1):
                env = paths[path]
                figures[path, "writes"].append(writes_run(args, nodes, env))
                to_window, per_cycle = program_run(args, nodes, env)
                figures[path, "window"].append(to_window)
                figures[path, "cycle"].append(per_cycle)
    finally:
        daemon.close()

    rows = [("writes", "eight writes of a cycle, CPU us", 1),
            ("cycle", "program CPU per cycle, ms (8 sensors)", 1000),
            ("window", "start to window, s", 1)]
    print(f"output paths, median of {args.rounds} runs each, taking turns")
    print(f"{'':40} {'chardev':>10} {'daemon':>10} {'ratio':>8}")
    for what, title, scale in rows:
        chardev = statistics.median(figures["chardev", what]) * scale
        daemon_figure = statistics.median(figures["daemon", what]) * scale
        print(f"{title:40} {chardev:10.2f} {daemon_figure:10.2f} {chardev / daemon_figure:8.2f}")


if __name__ == "__main__":
    main()
