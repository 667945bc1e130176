#!/usr/bin/env python3
"""The Debian package as a Pi user gets it: built with cpack into a
directory of its own and looked at with dpkg-deb, never installed. Given a
minimal root of the release it is built on (--install-check-root), its apt
is asked whether the package would install there.

    test_package.py --cpack CPACK --config BUILD/CPackConfig.cmake
        --architecture ARCH [--install-check-root ROOT]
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
# The runtime libraries per release: Debian 13 renamed those that carry
# time_t (the 64-bit time transition), on every architecture.
RUNTIME_PACKAGES = {
    "bookworm": ("libgtk-3-0", "libpigpiod-if2-1", "libx11-6"),
    "trixie": ("libgtk-3-0t64", "libpigpiod-if2-1t64", "libx11-6"),
}
# ELF class and machine of the program per architecture.
ELF_MACHINES = {"amd64": (2, 0x3E), "arm64": (2, 0xB7), "armhf": (1, 0x28)}


def os_release():
    with open("/etc/os-release", encoding="utf-8") as release:
        return dict(line.rstrip("\n").split("=", 1) for line in release if "=" in line)


def release_field(name):
    return os_release()[name].strip('"')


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

    def unpacked(self):
        root = os.path.join(self.work, "root")
        if not os.path.isdir(root):
            subprocess.run(["dpkg-deb", "-x", self.deb(), root], check=True)
        return root

    def test_version_and_file_name_name_the_release_and_the_architecture(self):
        version = f"1.2~deb{release_field('VERSION_ID')}"
        self.assertEqual(self.field("Version"), version)
        self.assertEqual(self.field("Architecture"), ARGS.architecture)
        self.assertEqual(os.path.basename(self.deb()), f"vorlix_{version}_{ARGS.architecture}.deb")

    def test_programs_are_built_for_the_package_architecture(self):
        for name in ("vorlix", "vorlix-check"):
            with self.subTest(name):
                with open(os.path.join(self.unpacked(), "usr/bin", name), "rb") as program:
                    header = program.read(20)
                self.assertEqual(header[:4], b"\x7fELF")
                machine = int.from_bytes(header[18:20], "little")
                self.assertEqual((header[4], machine), ELF_MACHINES[self.field("Architecture")])

    def test_description_tells_which_pis_an_armhf_package_serves(self):
        description = self.field("Description")
        if ARGS.architecture == "armhf":
            self.assertIn("ARMv7", description)
            self.assertIn("ARMv6 Pi 1, Zero and Zero W", description)
        else:
            self.assertNotIn("ARMv", description)

    def test_depends_on_the_runtime_libraries_of_its_release(self):
        depends = {re.split(r"[ (]", item.strip())[0] for item in self.field("Depends").split(",")}
        for package in RUNTIME_PACKAGES[release_field("VERSION_CODENAME")]:
            self.assertIn(package, depends)
        self.assertFalse({p for p in depends if p.endswith("-dev")}, depends)
        self.assertIn("pigpiod", self.field("Recommends"))

    def test_installs_on_a_fresh_system_of_its_release(self):
        root = ARGS.install_check_root
        if not root:
            self.skipTest("no minimal root to install into (scripts/cross.sh gives one)")
        # The root's own package lists and status, its architectures; apt
        # only simulates, so it needs no lock and writes no cache.
        archs = open(os.path.join(root, "var/lib/dpkg/arch"), encoding="ascii").read().split()
        apt = ["apt-get", "-o", f"Dir={root}", "-o", f"Dir::State::status={root}/var/lib/dpkg/status",
               "-o", "Debug::NoLocking=1", "-o", "Dir::Cache::pkgcache=",
               "-o", "Dir::Cache::srcpkgcache=", "-o", f"APT::Architecture={archs[0]}"]
        for arch in archs:
            apt += ["-o", f"APT::Architectures::={arch}"]
        run = subprocess.run(apt + ["install", "--simulate", os.path.abspath(self.deb())],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.assertEqual(run.returncode, 0, run.stdout)
        # apt names packages of its own architecture without a suffix.
        installs = {name if ":" in name else f"{name}:{archs[0]}"
                    for name in re.findall(r"^Inst (\S+) ", run.stdout, re.MULTILINE)}
        for package in ("vorlix",) + RUNTIME_PACKAGES[release_field("VERSION_CODENAME")]:
            self.assertIn(f"{package}:{ARGS.architecture}", installs, run.stdout)

    def test_holds_the_programs_and_a_menu_entry_that_starts_the_window(self):
        listing = subprocess.run(["dpkg-deb", "-c", self.deb()], check=True,
                                 stdout=subprocess.PIPE, text=True).stdout
        files = {line.split()[-1] for line in listing.splitlines() if not line.startswith("d")}
        self.assertEqual(files, {"./usr/bin/vorlix", "./usr/bin/vorlix-check",
                                 "./usr/share/applications/vorlix.desktop"})
        self.assertRegex(listing, r"-rwxr-xr-x .* \./usr/bin/vorlix\n")
        self.assertRegex(listing, r"-rwxr-xr-x .* \./usr/bin/vorlix-check\n")

        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        entry.read(os.path.join(self.unpacked(), "usr/share/applications/vorlix.desktop"),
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
    parser.add_argument("--architecture", required=True)
    parser.add_argument("--install-check-root", default="")
    args, rest = parser.parse_known_args()
    ARGS.__dict__.update(vars(args))
    missing = [tool for tool in ("dpkg-deb", "dpkg-shlibdeps") if shutil.which(tool) is None]
    if missing:
        print(f"skipping the package test: {', '.join(missing)} not installed", file=sys.stderr)
        sys.exit(SKIPPED)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
