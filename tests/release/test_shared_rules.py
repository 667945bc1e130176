#!/usr/bin/env python3
"""What is written once and said in several places, held together:

    test_shared_rules.py ExitStatusTest --header check/check.h --manual check/vorlix-check.1
    test_shared_rules.py VersionTest --version V --changelog debian/changelog --pages PAGE...

The setup check's exit statuses (its header's constants) against the
EXIT STATUS section of its manual page; the project's version against
debian/changelog and the .TH lines of the manual pages as built.
"""

import argparse
import re
import signal
import sys
import unittest

ARGS = None


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def roff_text(line):
    """A line of the page without its font requests, quotes and escapes."""
    line = re.sub(r"^\.(B|BR|I|IR|RB)\s+", "", line)
    return line.replace('"', "").replace("\\-", "-")


def exit_section(page):
    """{status: meaning} of the EXIT STATUS section, one entry per .TP; a
    tag of several statuses gives each of them the same meaning."""
    section = re.search(r"^\.SH EXIT STATUS\n(.*?)(?=^\.SH )", page, re.S | re.M)
    if not section:
        raise AssertionError("the page has no EXIT STATUS section")
    entries = {}
    for entry in section.group(1).split(".TP\n")[1:]:
        tag, _, meaning = entry.partition("\n")
        meaning = " ".join(roff_text(line) for line in meaning.splitlines())
        for status in re.findall(r"\d+", roff_text(tag)):
            entries[int(status)] = meaning
    return entries


class ExitStatusTest(unittest.TestCase):
    def setUp(self):
        self.constants = {name: int(value) for name, value in
                          re.findall(r"constexpr int (EXIT_\w+) = (\d+);", read(ARGS.header))}
        self.documented = exit_section(read(ARGS.manual))

    def test_every_stage_status_is_documented_with_its_meaning(self):
        statuses = {name: value for name, value in self.constants.items() if name != "EXIT_SIGNAL_BASE"}
        self.assertTrue(statuses, "no EXIT_ constants in the header")
        self.assertIn(0, self.documented)
        for name, value in statuses.items():
            with self.subTest(name=name):
                self.assertIn(value, self.documented)
                # The constant's name says what the page says: EXIT_HELD_LOW, "held low".
                words = name.removeprefix("EXIT_").lower().replace("_", " ")
                self.assertIn(words, self.documented[value].lower())
        stage_statuses = set(statuses.values()) | {0}
        signalled = {s for s in self.documented if s not in stage_statuses}
        self.assertTrue(all(s > self.constants["EXIT_SIGNAL_BASE"] for s in signalled),
                        f"documented but not in the header: {sorted(signalled)}")

    def test_signal_statuses_are_the_base_and_the_signals_named(self):
        base = self.constants["EXIT_SIGNAL_BASE"]
        signalled = {s: m for s, m in self.documented.items() if s > base}
        self.assertTrue(signalled, "no status of a signal documented")
        for meaning in set(signalled.values()):
            self.assertIn(str(base), meaning)
            named = {base + signal.Signals[name].value for name in re.findall(r"\bSIG[A-Z]+\b", meaning)}
            self.assertEqual(named, set(signalled))


class VersionTest(unittest.TestCase):
    def test_changelog_names_the_project_version(self):
        top = read(ARGS.changelog).splitlines()[0]
        found = re.match(r"^\S+ \((?:\d+:)?([^)-]+)(?:-[^)]*)?\)", top)
        self.assertIsNotNone(found, top)
        self.assertEqual(found.group(1), ARGS.version)

    def test_manual_pages_as_built_carry_the_version(self):
        for page in ARGS.pages:
            with self.subTest(page=page):
                th = next(line for line in read(page).splitlines() if line.startswith(".TH "))
                self.assertIn(f'"Vorlix {ARGS.version}"', th)
                self.assertNotIn("@", th)


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    for name in ("header", "manual", "version", "changelog"):
        parser.add_argument("--" + name)
    parser.add_argument("--pages", nargs="*", default=[])
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
