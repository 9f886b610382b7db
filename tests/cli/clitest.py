# SPDX-License-Identifier: MIT
"""clitest.py: running the vardel tool and checking its stdout, stderr and exit status.

The test files (test_*.py) are run by ctest with VARDEL_CLI (the tool),
VARDEL_VERSION and tests/python on PYTHONPATH (the fixture makers).
"""

from __future__ import annotations

import os
import subprocess
from typing import Optional, Union

import fixtures as fx

TOOL = os.environ.get("VARDEL_CLI", "vardel")
VERSION = os.environ.get("VARDEL_VERSION", "")
# Every run is bounded: a hang fails the test instead of blocking the suite.
TIMEOUT = 120
# The tool runs behind valgrind (the memcheck label's runs): slower by far.
UNDER_MEMCHECK = "memcheck" in os.path.basename(TOOL)

Arg = Union[str, bytes]

# The library's message for a file it cannot read, up to libheif's reason.
READ_FAILURE = "Failed to read HEIC file '{0}': "


class Result:
    def __init__(self, proc: subprocess.CompletedProcess) -> None:
        self.status = proc.returncode
        self.stdout = proc.stdout.decode("utf-8", "surrogateescape")
        self.stderr = proc.stderr.decode("utf-8", "surrogateescape")

    def __repr__(self) -> str:
        return f"status {self.status}\nstdout {self.stdout!r}\nstderr {self.stderr!r}"


class ToolTest(fx.FixtureDirTest):
    """Runs the tool in a fresh directory holding the shared fixtures."""

    prefix = "vardel-cli-"

    def run_tool(self, *args: Arg, cwd: Optional[str] = None) -> Result:
        proc = subprocess.run([TOOL, *args], cwd=cwd or self.tmp, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=TIMEOUT)
        return Result(proc)

    def check(self, result: Result, status: int, stdout: Optional[str] = "",
              stderr: Optional[str] = "") -> None:
        """Exact stdout and stderr (None: not checked) and exit status."""
        self.assertEqual(result.status, status, result)
        if stdout is not None:
            self.assertEqual(result.stdout, stdout, result)
        if stderr is not None:
            self.assertEqual(result.stderr, stderr, result)

    def check_failure(self, result: Result, status: int, pattern: str,
                      stdout: Optional[str] = "") -> None:
        """stderr matching 'pattern' whole, exact stdout (None: not checked)."""
        self.check(result, status, stdout=stdout, stderr=None)
        self.assertRegex(result.stderr, "^" + pattern + "$", result)
