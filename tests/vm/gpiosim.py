#!/usr/bin/env python3
"""Simulated GPIO chips of the kernel's gpio-sim, made through configfs.

    gpiosim.py LABEL:LINES ...    makes one chip per argument, in that order

A chip is a gpio-sim device with one bank; its lines are named GPIO0,
GPIO1, ... The levels the chip's consumers drive and the pulls that stand
in for the pins' resistors are read and set through the bank's sysfs
directory (sim_gpioN/value, sim_gpioN/pull).
"""

import os
import sys

CONFIGFS = "/sys/kernel/config/gpio-sim"


def _write(path, text):
    with open(path, "w") as f:
        f.write(text)


def _read(path):
    with open(path) as f:
        return f.read().strip()


class Chip:
    """One live simulated chip; remove() takes it away again."""

    def __init__(self, label, lines, name=None):
        self._name(name or label)
        bank = os.path.join(self.config, "gpio-bank0")
        os.mkdir(self.config)
        os.mkdir(bank)
        _write(os.path.join(bank, "num_lines"), str(lines))
        _write(os.path.join(bank, "label"), label)
        for offset in range(lines):
            line = os.path.join(bank, f"line{offset}")
            os.mkdir(line)
            _write(os.path.join(line, "name"), f"GPIO{offset}")
        self.go_live()

    @classmethod
    def made(cls, name):
        """A chip that is live already, made by this machine's start."""
        chip = cls.__new__(cls)
        chip._name(name)
        chip._locate()
        return chip

    def _name(self, name):
        self.name = name
        self.config = os.path.join(CONFIGFS, name)

    def go_live(self):
        _write(os.path.join(self.config, "live"), "1")
        self._locate()

    def _locate(self):
        bank = os.path.join(self.config, "gpio-bank0")
        self.label = _read(os.path.join(bank, "label"))
        self.lines = int(_read(os.path.join(bank, "num_lines")))
        self.live = True
        self.chip_name = _read(os.path.join(bank, "chip_name"))
        self.device = "/dev/" + self.chip_name
        self.sysfs = os.path.join("/sys/devices/platform",
                                  _read(os.path.join(self.config, "dev_name")), self.chip_name)

    def rdev(self):
        """The device number of the chip's character device."""
        major, minor = _read(os.path.join(self.sysfs, "dev")).split(":")
        return os.makedev(int(major), int(minor))

    def take_down(self):
        """Unregisters the chip, as a driver unbinding does, keeping its setup."""
        _write(os.path.join(self.config, "live"), "0")
        self.live = False

    def remove(self):
        if self.live:
            self.take_down()
        bank = os.path.join(self.config, "gpio-bank0")
        for offset in range(self.lines):
            os.rmdir(os.path.join(bank, f"line{offset}"))
        os.rmdir(bank)
        os.rmdir(self.config)

    def value(self, offset):
        """The level the line has now: driven by its consumer, else its pull."""
        return int(_read(os.path.join(self.sysfs, f"sim_gpio{offset}", "value")))

    def values(self, offsets):
        return [self.value(offset) for offset in offsets]

    def set_pull(self, offset, up):
        _write(os.path.join(self.sysfs, f"sim_gpio{offset}", "pull"),
               "pull-up" if up else "pull-down")


def main(arguments):
    for argument in arguments:
        label, _, lines = argument.partition(":")
        chip = Chip(label, int(lines))
        print(f"{chip.chip_name} {label} {lines} lines", file=sys.stderr)


if __name__ == "__main__":
    main(sys.argv[1:])
