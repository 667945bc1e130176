#!/usr/bin/env python3
"""Prints the texts of the labels in the windows of one process, read
through the accessibility bus, one per line; waits up to --timeout seconds
for at least one.

    window_texts.py PID [--timeout SECONDS]
"""

import argparse
import sys
import time
import warnings

warnings.filterwarnings("ignore", category=DeprecationWarning)
import pyatspi  # noqa: E402


def labels(accessible, out, depth=0):
    if accessible is None or depth > 40:
        return
    if accessible.getRole() == pyatspi.ROLE_LABEL and accessible.name:
        out.append(accessible.name)
    for i in range(accessible.childCount):
        labels(accessible.getChildAtIndex(i), out, depth + 1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("pid", type=int)
    parser.add_argument("--timeout", type=float, default=10.0)
    args = parser.parse_args()
    deadline = time.monotonic() + args.timeout
    while time.monotonic() < deadline:
        texts = []
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            try:
                if app is not None and app.get_process_id() == args.pid:
                    labels(app, texts)
            except Exception:
                continue
        if texts:
            print("\n".join(texts))
            return 0
        time.sleep(0.1)
    return 1


if __name__ == "__main__":
    sys.exit(main())
