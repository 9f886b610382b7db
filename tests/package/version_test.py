# SPDX-License-Identifier: MIT
"""version_test.py: every copy of the version agrees with project(VERSION).

Run by ctest with VARDEL_VERSION (the project's version), VARDEL_SONAME (the
soname the build gives the library), VARDEL_MANPAGE (the configured manual
page, when the tool is built), VARDEL_LIBRARY and the binding's source on PYTHONPATH.
"""

from __future__ import annotations

import os
import re
import unittest
from typing import Dict

import vardel

VERSION = os.environ["VARDEL_VERSION"]
MAJOR = VERSION.split(".")[0]


SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir)


def manpage_version(path: str) -> str:
    with open(path) as f:
        found = re.search(r'^\.TH VARDEL 1 "[^"]*" "vardel ([^"]*)"', f.read(), re.M)
    return found.group(1) if found else "(no .TH line)"


def header_version() -> str:
    with open(os.path.join(SOURCE, "include", "vardel.h")) as f:
        found = re.findall(r"^#define VARDEL_VERSION_(MAJOR|MINOR|PATCH) (\d+)$", f.read(), re.M)
    parts = dict(found)
    return ".".join(parts.get(p, "?") for p in ("MAJOR", "MINOR", "PATCH"))


def pyproject_tables() -> Dict[str, str]:
    """The tables of the binding's pyproject.toml, by name, each as its text."""
    path = os.path.join(os.path.dirname(os.path.dirname(vardel.__file__)), "pyproject.toml")
    with open(path) as f:
        parts = re.split(r"(?m)^\[([^\]\n]+)\]$", f.read())
    return dict(zip(parts[1::2], parts[2::2]))


class Version(unittest.TestCase):
    def test_every_copy_is_the_project_version(self) -> None:
        cases = [
            ("python package", vardel.__version__, VERSION),
            ("library the binding loaded", vardel._lib.vardel_version().decode(), VERSION),
            ("header", header_version(), VERSION),
            ("soname the binding loads", vardel._SONAME, os.environ["VARDEL_SONAME"]),
            ("soname the build gives", os.environ["VARDEL_SONAME"], "libvardel.so." + MAJOR),
        ]
        if "VARDEL_MANPAGE" in os.environ:  # a build without the tool has no manual page
            cases.append(("manual page", manpage_version(os.environ["VARDEL_MANPAGE"]), VERSION))
        # The page's source leaves the version to the build.
        cases.append(("manual page source", manpage_version(os.path.join(SOURCE, "cli", "vardel.1.in")),
                      "@PROJECT_VERSION@"))
        for what, found, expected in cases:
            with self.subTest(what):
                self.assertEqual(found, expected)

    def test_pyproject_names_the_licence(self) -> None:
        tables = pyproject_tables()
        self.assertRegex(tables["project"], r'(?m)^license = \{text = "MIT"\}$')
        self.assertIn('"License :: OSI Approved :: MIT License"', tables["project"])

    def test_pyproject_takes_the_package_version(self) -> None:
        # A literal version in pyproject.toml would be a second copy that can drift.
        tables = pyproject_tables()
        self.assertNotRegex(tables["project"], r"(?m)^version\s*=")
        self.assertRegex(tables["project"], r'(?m)^dynamic = \["version"\]$')
        self.assertRegex(tables["tool.setuptools.dynamic"],
                         r'(?m)^version = \{attr = "vardel\._version\.__version__"\}$')


if __name__ == "__main__":
    unittest.main()
