#!/usr/bin/env python3
"""The Debian package as a Pi user gets it: built with cpack into a
directory of its own and looked at with dpkg-deb, never installed.

    test_package.py --cpack CPACK --config BUILD/CPackConfig.cmake
"""

import argparse
import configparser
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ARGS = argparse.Namespace()
SKIPPED = 77
RUNTIME_PACKAGES = ("libgtk-3-0", "libpigpiod-if2-1", "libx11-6")


class DebianPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="vorlix-deb.")
        run = subprocess.run([ARGS.cpack, "-G", "DEB", "--config", ARGS.config, "-B", cls.work],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        cls.cpack_output = run.stdout
        cls.debs = [os.path.join(cls.work, name) for name in os.listdir(cls.work)
                    if name.endswith(".deb")]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def deb(self):
        self.assertEqual(len(self.debs), 1, self.cpack_output)
        return self.debs[0]

    def field(self, name):
        return subprocess.run(["dpkg-deb", "-f", self.deb(), name], check=True,
                              stdout=subprocess.PIPE, text=True).stdout.strip()

    def test_file_name_carries_name_version_and_architecture(self):
        arch = subprocess.run(["dpkg", "--print-architecture"], check=True,
                              stdout=subprocess.PIPE, text=True).stdout.strip()
        self.assertEqual(os.path.basename(self.deb()), f"vorlix_1.2_{arch}.deb")

    def test_depends_on_the_runtime_libraries_it_links(self):
        depends = {re.split(r"[ (]", item.strip())[0] for item in self.field("Depends").split(",")}
        for package in RUNTIME_PACKAGES:
            self.assertIn(package, depends)
        self.assertFalse({p for p in depends if p.endswith("-dev")}, depends)
        self.assertIn("pigpiod", self.field("Recommends"))

    def test_holds_the_program_and_a_menu_entry_that_starts_it(self):
        listing = subprocess.run(["dpkg-deb", "-c", self.deb()], check=True,
                                 stdout=subprocess.PIPE, text=True).stdout
        files = {line.split()[-1] for line in listing.splitlines() if not line.startswith("d")}
        self.assertEqual(files, {"./usr/bin/vorlix", "./usr/share/applications/vorlix.desktop"})
        self.assertRegex(listing, r"-rwxr-xr-x .* \./usr/bin/vorlix\n")

        unpacked = os.path.join(self.work, "root")
        subprocess.run(["dpkg-deb", "-x", self.deb(), unpacked], check=True)
        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        entry.read(os.path.join(unpacked, "usr/share/applications/vorlix.desktop"),
                   encoding="utf-8")
        desktop = entry["Desktop Entry"]
        self.assertEqual(desktop["Type"], "Application")
        self.assertEqual(desktop["Exec"], "vorlix")
        self.assertEqual(desktop["Terminal"], "false")
        self.assertTrue(desktop["Categories"].endswith(";"))


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cpack", required=True)
    parser.add_argument("--config", required=True)
    args, rest = parser.parse_known_args()
    ARGS.__dict__.update(vars(args))
    missing = [tool for tool in ("dpkg-deb", "dpkg-shlibdeps") if shutil.which(tool) is None]
    if missing:
        print(f"skipping the package test: {', '.join(missing)} not installed", file=sys.stderr)
        sys.exit(SKIPPED)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
