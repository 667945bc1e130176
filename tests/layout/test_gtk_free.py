#!/usr/bin/env python3
"""The GTK-free parts include nothing of the window: every header that the
compiler reads for a source of app/outputs/ or check/, however deep, is one
that part may use.

    test_gtk_free.py --compiler CXX --root SOURCE_TREE
"""

import argparse
import glob
import os
import re
import subprocess
import sys
import unittest

ARGS = None

# Each part: its sources, and the headers of the tree (relative to its root)
# that they may reach. System headers are not listed: GTK's are not on the
# include path, so a source that reaches one fails to compile here.
PARTS = [
    ("app/outputs", lambda header: header.startswith("app/outputs/")),
    ("check", lambda header: header.startswith(("check/", "onewire/", "app/outputs/")) or header == "app/shared.h"),
]


def headers_read(source):
    """The tree's headers that compiling source reads, relative to the root."""
    result = subprocess.run([ARGS.compiler, "-std=c++20", "-I", ARGS.root, "-MM", "-MT", "x", source],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if result.returncode:
        raise AssertionError(f"{source} does not compile on its own:\n{result.stdout}")
    # Make's rule syntax: continued lines, and a space in a path escaped.
    text = result.stdout.replace("\\\n", " ")
    words = [word.replace("\\ ", " ") for word in re.split(r"(?<!\\)\s+", text) if word][2:]
    return {os.path.relpath(os.path.realpath(word), ARGS.root) for word in words if word.endswith(".h")}


class GtkFreeTest(unittest.TestCase):
    def test_parts_read_only_the_headers_they_may(self):
        for part, allowed in PARTS:
            sources = sorted(glob.glob(os.path.join(ARGS.root, part, "*.cpp")))
            self.assertTrue(sources, part)
            for source in sources:
                with self.subTest(source=os.path.relpath(source, ARGS.root)):
                    self.assertEqual(sorted(h for h in headers_read(source) if not allowed(h)), [])


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--compiler", required=True)
    parser.add_argument("--root", required=True)
    ARGS, rest = parser.parse_known_args()
    ARGS.root = os.path.realpath(ARGS.root)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
