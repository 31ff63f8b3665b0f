#!/usr/bin/python3
"""The manual page and --help tell of the same program: the same options, each
in the synopsis, the same defaults, and the files the program writes.

Usage: manual_page_test.py PROGRAM MANUAL_PAGE [unittest options]
"""

import os
import re
import subprocess
import sys
import unittest

PROGRAM = PAGE = None


def help_text():
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    return subprocess.run([PROGRAM, "--help"], capture_output=True, text=True, check=True,
                          env=env).stdout


def page_source():
    with open(PAGE) as f:
        return f.read().replace("\\-", "-")


def section(source, name):
    """The roff source of one section (.SH NAME up to the next .SH)."""
    match = re.search(r"^\.SH %s\n(.*?)(?=^\.SH |\Z)" % re.escape(name), source, re.M | re.S)
    if match is None:
        raise AssertionError("the manual page has no section " + name)
    return match.group(1)


def help_options(text):
    """Each option of --help with its description: {"--wait": "..."}."""
    options, current = {}, None
    for line in text.splitlines():
        match = re.match(r"^  (?:(-\w), )?(--[\w-]+)(?: [A-Z]+)?\s+(.*)$", line)
        if match:
            current = match.group(2)
            options[current] = match.group(3)
        elif current and line.startswith("    ") and line.strip():
            options[current] += " " + line.strip()
        else:
            current = None
    return options


def page_options(source):
    """Each option of OPTIONS with its paragraph: {"--wait": "..."}."""
    options = {}
    for item in re.split(r"^\.TP\n", section(source, "OPTIONS"), flags=re.M)[1:]:
        head, _, body = item.partition("\n")
        for name in re.findall(r"--[\w-]+", head):
            options[name] = " ".join(body.split())
    return options


def default(text):
    match = re.search(r"default (\d+)", text)
    return match.group(1) if match else None


class ManualPageTest(unittest.TestCase):
    def setUp(self):
        self.help = help_options(help_text())
        self.source = page_source()
        self.page = page_options(self.source)

    def test_the_same_options(self):
        self.assertGreater(len(self.help), 3, self.help)
        self.assertEqual(sorted(self.help), sorted(self.page))

    def test_every_option_in_the_synopsis(self):
        synopsis = section(self.source, "SYNOPSIS")
        for name in self.help:
            self.assertIn(name, synopsis, name + " is not in the synopsis")

    def test_the_same_defaults(self):
        for name, text in self.help.items():
            self.assertEqual(default(text), default(self.page.get(name, "")), name)

    def test_files_name_the_support_log(self):
        files = section(self.source, "FILES")
        self.assertIn("tamby-update/tamby-update.log", files)
        self.assertIn("70-tamby-update.rules", files)


if __name__ == "__main__":
    PROGRAM, PAGE = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
