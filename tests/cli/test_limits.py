# SPDX-License-Identifier: MIT
"""test_limits.py: the tool under a memory cap and with a file that never ends:
every run ends in bounded time, a photo converted whole or failed with a
message, never a signal or a hang."""

from __future__ import annotations

import os
import resource
import subprocess
import time
import unittest

import fixtures as fx
from clitest import TIMEOUT, TOOL, UNDER_MEMCHECK, ToolTest


def children(pid: int) -> list:
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def under_memory_tool() -> bool:
    return UNDER_MEMCHECK or bool(os.environ.get("VARDEL_SANITIZED"))


def run_capped(args: list, cap_mb: int) -> subprocess.CompletedProcess:
    limit = cap_mb << 20

    def cap_it() -> None:
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    return subprocess.run([TOOL, *args], stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=TIMEOUT, preexec_fn=cap_it)


@unittest.skipIf(under_memory_tool(), "an address-space cap breaks the memory tool's own mappings")
class MemoryCaps(ToolTest):
    def test_a_grid_photo_under_every_cap(self) -> None:
        photo = self.path("grid.heic")
        fx.testkit_make("grid", photo)  # 4032 x 3024 in tiles of 512
        caps = []
        mb = 40.0
        while mb <= 2048:
            caps.append(int(mb))
            mb *= 1.1
        converted = []
        for cap in caps:
            with self.subTest(cap_mb=cap):
                out = self.path(f"out-{cap}.jpg")
                proc = run_capped(["convert", photo, out], cap)
                stderr = proc.stderr.decode("utf-8", "replace")
                if proc.returncode == 127 and "error while loading shared libraries" in stderr:
                    # Below what the tool needs to start at all.
                    self.assertEqual(run_capped(["--version"], cap).returncode, 127)
                    continue
                self.assertIn(proc.returncode, (0, 1), stderr)
                self.assertNotIn("signal", stderr)
                if proc.returncode == 0:
                    self.assertEqual(stderr, "")
                    self.assertEqual(fx.image_kind(out), ("jpeg", 4032, 3024))
                    converted.append(cap)
                else:
                    self.assertRegex(stderr, r"^vardel: .*grid\.heic: [^\n]*\n$")
                    self.assertNotIn("Invalid input", stderr)
                    self.assertFalse(os.path.exists(out))
                self.assertEqual([n for n in os.listdir(self.tmp) if n.startswith(".")], [])
        # Room enough, and the photo converts: the cap was the only reason.
        self.assertIn(caps[-1], converted)
        self.assertGreater(len(converted), 5)


class Deadline(ToolTest):
    def test_a_file_that_never_ends_is_given_up(self) -> None:
        photo = self.path("grid.heic")
        fx.testkit_make("grid", photo)
        for args in (["convert", "--timeout", "1", photo, self.path("one.jpg")],
                     ["convert", "--timeout", "1", "-o", self.path("many"), photo]):
            with self.subTest(args=args[2:]):
                began = time.monotonic()
                proc = subprocess.Popen([TOOL, *args], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                # The worker is stopped before it can finish: it never answers.
                stopped = False
                while not stopped and proc.poll() is None:
                    for child in children(proc.pid):
                        os.kill(child, 19)  # SIGSTOP
                        stopped = True
                out, err = proc.communicate(timeout=TIMEOUT)
                self.assertTrue(stopped)
                self.assertEqual(proc.returncode, 1, err)
                self.assertIn(b"stopped after 1 s without an end (see --timeout)", err)
                self.assertLess(time.monotonic() - began, 30)
                self.assertEqual([n for n in os.listdir(self.tmp) if n.endswith(".jpg")], [])
                if os.path.isdir(self.path("many")):
                    self.assertEqual(os.listdir(self.path("many")), [])

    def test_a_timeout_needs_a_number_of_seconds(self) -> None:
        for value in ("-1", "soon"):
            with self.subTest(value=value):
                result = self.run_tool("convert", "--timeout", value, "a.heic", "a.jpg")
                self.assertEqual(result.status, 2, result)


if __name__ == "__main__":
    unittest.main()
