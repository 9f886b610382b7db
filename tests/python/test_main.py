# SPDX-License-Identifier: MIT
"""test_main.py: `python -m vardel` is the tool's convert command."""

from __future__ import annotations

import os
import subprocess
import sys
import unittest
from typing import Dict, List

import fixtures as fx
import vardel
from bindingtest import BindingTest

TIMEOUT = 120


class Main(BindingTest):
    def setUp(self) -> None:
        super().setUp()
        if "VARDEL_TOOL" not in os.environ:
            self.skipTest("the tool is not built (VARDEL_TOOL unset)")
        self.tool = os.environ["VARDEL_TOOL"]

    def run_module(self, args: List[str], env: Dict[str, str]) -> subprocess.CompletedProcess:
        return subprocess.run([sys.executable, "-m", "vardel", *args], env=env, cwd=self.tmp,
                              capture_output=True, text=True, timeout=TIMEOUT)

    def run_tool(self, args: List[str]) -> subprocess.CompletedProcess:
        return subprocess.run([self.tool, "convert", *args], cwd=self.tmp, capture_output=True,
                              text=True, timeout=TIMEOUT)

    def test_it_says_and_does_what_the_tool_says_and_does(self) -> None:
        env = dict(os.environ)
        cases = [["--help"], ["--no-such-option"], ["good.heic", "module.jpg"],
                 ["good.heic", "module.jpg"],  # now kept: the output exists
                 ["missing.heic", "other.jpg"]]
        for args in cases:
            with self.subTest(args=args):
                module = self.run_module(args, env)
                if args[1:] == ["module.jpg"]:
                    args = [args[0], "tool.jpg"]
                tool = self.run_tool(args)
                self.assertEqual(module.returncode, tool.returncode, module.stderr)
                self.assertEqual(module.stdout, tool.stdout.replace("tool.jpg", "module.jpg"))
                self.assertEqual(module.stderr, tool.stderr.replace("tool.jpg", "module.jpg"))
        self.assertEqual(fx.read_bytes(self.path("module.jpg")),
                         fx.read_bytes(self.path("tool.jpg")))

    def test_the_tool_is_found_on_path(self) -> None:
        path = os.path.dirname(self.tool) + os.pathsep + os.environ.get("PATH", "")
        env = dict(os.environ, PATH=path)
        del env["VARDEL_TOOL"]
        module = self.run_module(["good.heic", "on-path.png"], env)
        self.assertEqual(module.returncode, 0, module.stderr)
        png = fx.read_bytes(self.path("on-path.png"))
        self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
        width = int.from_bytes(png[16:20], "big")
        self.assertEqual(width, vardel.info(self.path("good.heic"))["width"])

    def test_without_the_tool_it_says_so(self) -> None:
        env = dict(os.environ, PATH=self.path("folder"))
        del env["VARDEL_TOOL"]
        module = self.run_module(["good.heic", "none.jpg"], env)
        self.assertEqual(module.returncode, 2)
        self.assertEqual(module.stdout, "")
        self.assertIn("python -m vardel: the vardel tool is not installed", module.stderr)
        self.assertFalse(os.path.exists(self.path("none.jpg")))


if __name__ == "__main__":
    unittest.main()
