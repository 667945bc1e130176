#!/usr/bin/env python3
"""The Debian packages as a Pi user gets them, made by dpkg-buildpackage:
looked at with dpkg-deb, checked with lintian and hardening-check, and
installed with apt in a fresh root of the release they were built on (a
copy of a minimal root of that release, which keeps its package lists),
vorlix-check first and alone.

    test_package.py --packages DIR --architecture ARCH --fresh-root ROOT
        [--apt-archives DIR]

DIR holds the .changes file and the packages; ROOT is not changed.
--apt-archives keeps the packages apt downloads there for the next run.
"""

import argparse
import configparser
import glob
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ARGS = argparse.Namespace()
PACKAGES = ("vorlix", "vorlix-check")
# The runtime libraries per release: Debian 13 renamed those that carry
# time_t (the 64-bit time transition), on every architecture.
RUNTIME_PACKAGES = {
    "bookworm": ("libgtk-3-0", "libpigpiod-if2-1", "libx11-6"),
    "trixie": ("libgtk-3-0t64", "libpigpiod-if2-1t64", "libx11-6"),
}
# What a desktop brings: none of it may come with vorlix-check.
DESKTOP_PACKAGE = re.compile(r"^lib(gtk|gdk|x11|xcb|cairo|pango|atk|wayland|gl[x1]?|egl)")
# ELF class and machine of the programs per architecture.
ELF_MACHINES = {"amd64": (2, 0x3E), "arm64": (2, 0xB7), "armhf": (1, 0x28)}


def os_release():
    with open("/etc/os-release", encoding="utf-8") as release:
        return dict(line.rstrip("\n").split("=", 1) for line in release if "=" in line)


def release_field(name):
    return os_release()[name].strip('"')


def version():
    """The binary packages' version: the tree's debian/changelog and the release built on."""
    changelog = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "debian", "changelog")
    with open(changelog, encoding="utf-8") as f:
        source = re.match(r"^\S+ \(([^)]+)\)", f.readline()).group(1)
    return f"{source}~deb{release_field('VERSION_ID')}"


def deb(package):
    return os.path.join(ARGS.packages, f"{package}_{version()}_{ARGS.architecture}.deb")


def run(command, **kwargs):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          **kwargs)


def field(package, name):
    return subprocess.run(["dpkg-deb", "-f", deb(package), name], check=True,
                          stdout=subprocess.PIPE, text=True).stdout.strip()


def depends(package):
    return {re.split(r"[ (]", item.strip())[0]
            for item in field(package, "Depends").split(",") if item.strip()}


def installed(root):
    """Package:architecture of every package installed in the root."""
    with open(os.path.join(root, "var/lib/dpkg/status"), encoding="utf-8") as status:
        stanzas = status.read().split("\n\n")
    names = set()
    for stanza in stanzas:
        fields = dict(re.findall(r"^(Package|Architecture|Status): (.*)$", stanza, re.MULTILINE))
        if fields.get("Status") == "install ok installed":
            names.add(f"{fields['Package']}:{fields['Architecture']}")
    return names


class DebianPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="vorlix-deb.")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def unpacked(self, package):
        root = os.path.join(self.work, package)
        if not os.path.isdir(root):
            subprocess.run(["dpkg-deb", "-x", deb(package), root], check=True)
        return root

    def test_versions_and_file_names_name_the_release_and_the_architecture(self):
        for package in PACKAGES + tuple(f"{p}-dbgsym" for p in PACKAGES):
            with self.subTest(package):
                self.assertTrue(os.path.isfile(deb(package)), os.listdir(ARGS.packages))
                self.assertEqual(field(package, "Package"), package)
                self.assertEqual(field(package, "Version"), version())
                self.assertEqual(field(package, "Architecture"), ARGS.architecture)

    def test_programs_are_built_for_the_architecture_and_stripped_with_their_symbols_apart(self):
        # Each package's program bears its name.
        for package in PACKAGES:
            with self.subTest(package):
                path = os.path.join(self.unpacked(package), "usr/bin", package)
                with open(path, "rb") as binary:
                    header = binary.read(20)
                self.assertEqual(header[:4], b"\x7fELF")
                machine = int.from_bytes(header[18:20], "little")
                self.assertEqual((header[4], machine), ELF_MACHINES[ARGS.architecture])
                sections = run(["readelf", "-S", "-W", path]).stdout
                self.assertNotIn(".debug_info", sections)
                self.assertNotIn(".symtab", sections)
                build_id = re.search(r"Build ID: ([0-9a-f]+)", run(["readelf", "-n", path]).stdout)
                self.assertIsNotNone(build_id)
                # The debug symbols, where debuggers look them up by build ID.
                symbols = os.path.join(self.unpacked(f"{package}-dbgsym"), "usr/lib/debug/.build-id",
                                       build_id[1][:2], build_id[1][2:] + ".debug")
                self.assertIn(".debug_info", run(["readelf", "-S", "-W", symbols]).stdout)

    def test_description_tells_which_pis_an_armhf_package_serves(self):
        for package in PACKAGES:
            with self.subTest(package):
                description = field(package, "Description")
                if ARGS.architecture == "armhf":
                    self.assertIn("ARMv7", description)
                    self.assertIn("ARMv6 Pi 1, Zero and Zero W", description)
                else:
                    self.assertNotIn("ARMv", description)

    def test_window_depends_on_its_release_and_the_check_on_no_desktop(self):
        window = depends("vorlix")
        for package in RUNTIME_PACKAGES[release_field("VERSION_CODENAME")] + ("vorlix-check",):
            self.assertIn(package, window)
        self.assertIn(f"vorlix-check (= {version()})", field("vorlix", "Depends"))
        self.assertIn("pigpiod", field("vorlix", "Recommends"))
        check = depends("vorlix-check")
        self.assertIn(RUNTIME_PACKAGES[release_field("VERSION_CODENAME")][1], check)
        self.assertFalse({p for p in check if DESKTOP_PACKAGE.match(p)}, check)
        for package in PACKAGES:
            self.assertFalse({p for p in depends(package) if p.endswith("-dev")}, package)

    def test_hold_the_programs_their_manual_pages_their_guides_and_a_menu_entry_that_starts_the_window(self):
        # The guides each manual page names; dh_compress compresses those
        # over 4 KiB but for pictures.
        expected = {
            "vorlix": {"./usr/bin/vorlix", "./usr/share/applications/vorlix.desktop",
                       "./usr/share/man/man1/vorlix.1.gz", "./usr/share/doc/vorlix/outputs.md.gz"},
            "vorlix-check": {"./usr/bin/vorlix-check", "./usr/share/man/man1/vorlix-check.1.gz",
                             "./usr/share/doc/vorlix-check/setup-check.md.gz",
                             "./usr/share/doc/vorlix-check/hardware.md.gz",
                             "./usr/share/doc/vorlix-check/wiring.svg"},
        }
        for package in PACKAGES:
            with self.subTest(package):
                listing = subprocess.run(["dpkg-deb", "-c", deb(package)], check=True,
                                         stdout=subprocess.PIPE, text=True).stdout
                files = {line.split()[-1] for line in listing.splitlines() if not line.startswith("d")}
                doc = f"./usr/share/doc/{package}/"
                self.assertEqual(files, expected[package] | {doc + "changelog.gz", doc + "copyright"})
                self.assertRegex(listing, rf"-rwxr-xr-x .* \./usr/bin/{package}\n")
                with open(os.path.join(self.unpacked(package), doc, "copyright"),
                          encoding="utf-8") as copyright_file:
                    self.assertRegex(copyright_file.read(), r"(?m)^License: Expat$")

        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        entry.read(os.path.join(self.unpacked("vorlix"), "usr/share/applications/vorlix.desktop"),
                   encoding="utf-8")
        desktop = entry["Desktop Entry"]
        self.assertEqual(desktop["Type"], "Application")
        self.assertEqual(desktop["Exec"], "vorlix")
        self.assertEqual(desktop["Terminal"], "false")
        self.assertTrue(desktop["Categories"].endswith(";"))

    def test_lintian_finds_no_error_and_no_warning(self):
        changes = glob.glob(os.path.join(ARGS.packages, f"vorlix_*_{ARGS.architecture}.changes"))
        self.assertEqual(len(changes), 1, os.listdir(ARGS.packages))
        lint = run(["lintian", "--pedantic", "--display-info", "--tag-display-limit", "0", changes[0]])
        problems = [line for line in lint.stdout.splitlines() if re.match(r"[EW]: ", line)]
        self.assertEqual(problems, [], lint.stdout)
        self.assertEqual(lint.returncode, 0, lint.stdout)

    def test_hardening_check_passes_for_every_program(self):
        features = ["Position Independent Executable", "Stack protected", "Fortify Source functions",
                    "Read-only relocations", "Immediate binding"]
        # Branch protection where the release's build flags ask for it (trixie
        # on arm64). Control flow protection (trixie on amd64) hardening-check
        # sees only as an ELF property that the linker keeps when every object
        # has it, and that release's C library start files (crt1.o, crti.o)
        # have none: no program of it shows one.
        flags = run(["dpkg-architecture", "-a", ARGS.architecture, "-c", "dpkg-buildflags",
                     "--get", "CFLAGS"], env=dict(os.environ, DEB_BUILD_MAINT_OPTIONS="hardening=+all"))
        if "-mbranch-protection=standard" in flags.stdout:
            features.append("Branch Protection")
        for package in PACKAGES:
            with self.subTest(package):
                check = run(["hardening-check", os.path.join(self.unpacked(package), "usr/bin", package)])
                for feature in features:
                    self.assertRegex(check.stdout, rf"\n {feature}: yes", check.stdout)

    def in_root(self, root, *command):
        """The command in the root, with its /proc, without a controlling terminal."""
        script = 'mount -t proc proc "$1/proc"; '
        if ARGS.apt_archives:
            script += f'mount --bind "{ARGS.apt_archives}" "$1/var/cache/apt/archives"; '
        return run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                    script + 'exec chroot "$@"', "in_root", root] + list(command),
                   env=dict(os.environ, DEBIAN_FRONTEND="noninteractive", LANG="C.UTF-8"),
                   stdin=subprocess.DEVNULL, start_new_session=True)

    def apt_install(self, root, package):
        shutil.copy(deb(package), os.path.join(root, "tmp"))
        # A throwaway root needs no fsync after every file.
        install = self.in_root(root, "apt-get", "install", "-y", "--no-install-recommends",
                               "-o", "Acquire::Retries=5", "-o", "DPkg::Options::=--force-unsafe-io",
                               "/tmp/" + os.path.basename(deb(package)))
        self.assertEqual(install.returncode, 0, install.stdout)

    def test_install_in_a_fresh_root_of_their_release(self):
        root = os.path.join(self.work, "fresh-root")
        subprocess.run(["cp", "-a", ARGS.fresh_root, root], check=True)
        if ARGS.apt_archives:
            os.makedirs(os.path.join(ARGS.apt_archives, "partial"), exist_ok=True)
        update = self.in_root(root, "apt-get", "update", "-o", "Acquire::Retries=5")
        self.assertEqual(update.returncode, 0, update.stdout)

        # The check alone, as on a Pi without a desktop.
        self.apt_install(root, "vorlix-check")
        packages = installed(root)
        self.assertIn(f"vorlix-check:{ARGS.architecture}", packages)
        self.assertFalse({p for p in packages if DESKTOP_PACKAGE.match(p)}, sorted(packages))
        # A fresh root has no serial port: the check says so, with status 2.
        check = self.in_root(root, "vorlix-check")
        self.assertEqual(check.returncode, 2, check.stdout)
        self.assertEqual(check.stdout.splitlines()[-1].split(". ")[0],
                         "итог: окно не предложит ни одного порта", check.stdout)

        self.apt_install(root, "vorlix")
        packages = installed(root)
        for package in ("vorlix",) + RUNTIME_PACKAGES[release_field("VERSION_CODENAME")]:
            self.assertIn(f"{package}:{ARGS.architecture}", packages)
        for page, title in (("vorlix", "VORLIX"), ("vorlix-check", r"VORLIX\-CHECK")):
            with self.subTest(page):
                with gzip.open(os.path.join(root, "usr/share/man/man1", page + ".1.gz"), "rt",
                               encoding="utf-8") as manual:
                    text = manual.read()
                self.assertIn(f".TH {title} 1 ", text)
                self.assertRegex(text, rf"\.SH NAME\n{re.escape(page.replace('-', chr(92) + '-'))} \\- ")
                # The guides it names are installed, in the directories it names.
                text = text.replace("\\-", "-")
                directories = set(re.findall(r"/usr/share/doc/([\w-]+)/", text))
                guides = set(re.findall(r"^\.I ([\w-]+\.(?:md|svg))$", text, re.MULTILINE))
                guides |= set(re.findall(r"/usr/share/doc/[\w-]+/([\w-]+\.(?:md|svg))", text))
                self.assertTrue(directories and guides, text)
                self.assertNotIn("source tree", text)
                for guide in guides:
                    places = [os.path.join(root, "usr/share/doc", directory, guide + ending)
                              for directory in directories for ending in ("", ".gz")]
                    self.assertTrue(any(os.path.isfile(place) for place in places), (guide, directories))


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--packages", required=True)
    parser.add_argument("--architecture", required=True, choices=sorted(ELF_MACHINES))
    parser.add_argument("--fresh-root", required=True)
    parser.add_argument("--apt-archives", default="")
    args, rest = parser.parse_known_args()
    ARGS.__dict__.update(vars(args))
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
