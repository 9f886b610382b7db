# SPDX-License-Identifier: MIT
"""test_install.py: the package installs offline into a fresh virtual environment and works there.

The README's offline install, as written: a venv that sees the system's
site-packages (for setuptools and wheel), then pip without an index or build
isolation.  The installed copy, not the source tree, must be what imports,
with the version the build has, and it must convert through the built
library.  Skips, saying what is missing, when no python here has venv,
ensurepip, setuptools and wheel.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import unittest
from typing import Dict, List, Optional

import fixtures as fx

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir,
                      "bindings", "python")
TIMEOUT = 240
PROBE = ("import ensurepip, venv, wheel, setuptools; "
         "assert int(setuptools.__version__.split('.')[0]) >= 61, setuptools.__version__")
CHILD = """
import importlib.metadata, os, sys, vardel
print(os.path.realpath(vardel.__file__))
print(vardel.__version__, importlib.metadata.version("vardel"))
print(os.path.exists(os.path.join(os.path.dirname(vardel.__file__), "py.typed")))
print(vardel.is_heic(sys.argv[1]), vardel.is_heic(sys.argv[2]))
vardel.to_png(sys.argv[1], sys.argv[3])
"""


def clean_env(**extra: str) -> Dict[str, str]:
    """This process's environment without what would let the source tree or
    a user's pip settings in."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("PIP_", "PYTHON", "VIRTUAL_ENV"))}
    env.update(PYTHONDONTWRITEBYTECODE="1", PYTHONNOUSERSITE="1", **extra)
    return env


def candidates() -> List[str]:
    """This python, then every python3 on PATH and the system's, each once."""
    found: List[str] = []
    for directory in os.environ.get("PATH", "").split(os.pathsep):
        path = os.path.join(directory, "python3")
        if os.access(path, os.X_OK):
            found.append(path)
    seen, result = set(), []
    for path in [sys.executable, *found, "/usr/bin/python3"]:
        if os.access(path, os.X_OK) and os.path.realpath(path) not in seen:
            seen.add(os.path.realpath(path))
            result.append(path)
    return result


def installer() -> Optional[str]:
    for python in candidates():
        probe = subprocess.run([python, "-c", PROBE], env=clean_env(), capture_output=True,
                               text=True, timeout=TIMEOUT)
        if probe.returncode == 0:
            return python
    return None


class OfflineInstall(fx.FixtureDirTest):
    prefix = "vardel-install-"

    def run_checked(self, args: List[str], **kwargs) -> subprocess.CompletedProcess:
        done = subprocess.run(args, capture_output=True, text=True, timeout=TIMEOUT, **kwargs)
        self.assertEqual(done.returncode, 0, f"{args}\n{done.stdout}\n{done.stderr}")
        return done

    def test_installs_into_a_fresh_venv_and_converts(self) -> None:
        python = installer()
        if python is None:
            self.skipTest("no python3 here has venv, ensurepip, setuptools>=61 and wheel "
                          "(on Debian: apt-get install python3-venv python3-setuptools python3-wheel)")
        # pip builds a local directory in place; a copy keeps the source tree clean.
        source = self.path("source")
        shutil.copytree(SOURCE, source, ignore=shutil.ignore_patterns(
            "build", "*.egg-info", "__pycache__"))
        venv = self.path("venv")
        self.run_checked([python, "-m", "venv", "--system-site-packages", venv], env=clean_env())
        venv_python = os.path.join(venv, "bin", "python")
        self.run_checked([venv_python, "-m", "pip", "install", "--no-build-isolation", "--no-index",
                          "--no-cache-dir", "--disable-pip-version-check", source],
                         env=clean_env(), cwd=self.path())

        out = self.path("good.png")
        child = self.run_checked(
            [venv_python, "-c", CHILD, self.path("good.heic"), self.path("notes.txt"), out],
            env=clean_env(VARDEL_LIBRARY=os.environ["VARDEL_LIBRARY"]), cwd=self.path("folder"))
        where, versions, typed, detected = child.stdout.splitlines()
        site = os.path.realpath(venv)
        self.assertTrue(where.startswith(site + os.sep), f"{where} is not inside {site}")
        version = os.environ["VARDEL_VERSION"]
        self.assertEqual(versions, f"{version} {version}")
        self.assertEqual(typed, "True")
        self.assertEqual(detected, "True False")
        self.assertEqual(fx.image_kind(out), ("png", 64, 48))


if __name__ == "__main__":
    unittest.main()
