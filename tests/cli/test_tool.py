# SPDX-License-Identifier: MIT
"""test_tool.py: the tool as a whole: help, version, unknown commands, usage errors of every subcommand."""

from __future__ import annotations

import os
import re
import unittest

from clitest import VERSION, ToolTest


class TopLevel(ToolTest):
    COMMANDS = ["convert", "encode", "thumbnail", "info", "exif", "is-heic", "batch"]

    def test_help_version_and_unknown_commands(self) -> None:
        usage = self.run_tool("--help")
        self.check(usage, 0, stdout=None)
        self.assertTrue(usage.stdout.startswith("Usage: vardel COMMAND"), usage)
        for command in self.COMMANDS:
            self.assertIn(f"\n  {command} ", usage.stdout)
        self.check(self.run_tool("-h"), 0, stdout=usage.stdout)
        self.check(self.run_tool("help"), 0, stdout=usage.stdout)
        self.check(self.run_tool(), 2, stdout="", stderr=usage.stdout)
        self.check(self.run_tool("--version"), 0, stdout=f"vardel {VERSION}\n")
        for word in ["nope", "--nope", "Convert"]:
            with self.subTest(word=word):
                self.check(self.run_tool(word, "x"), 2,
                           stderr=f"vardel: unknown command '{word}'\nTry 'vardel --help'.\n")
        self.check(self.run_tool("help", "nope"), 2,
                   stderr="vardel: unknown command 'nope'\nTry 'vardel --help'.\n")

    def test_every_command_has_its_help(self) -> None:
        for command in self.COMMANDS:
            with self.subTest(command=command):
                result = self.run_tool(command, "--help")
                self.check(result, 0, stdout=None)
                self.assertTrue(result.stdout.startswith(f"Usage: vardel {command} "), result)
                self.assertIn("Exit status:", result.stdout)
                self.check(self.run_tool(command, "-h", "more", "args"), 0, stdout=result.stdout)
                self.check(self.run_tool("help", command), 0, stdout=result.stdout)

    def test_man_page_keeps_up_with_the_help(self) -> None:
        with open(os.environ["VARDEL_MANPAGE"]) as f:
            page = f.read()
        self.assertRegex(page, r'\n\.TH VARDEL 1 "[^"]*" "vardel ' + re.escape(VERSION) + '"')
        text = page.replace("\\-", "-")
        for command in self.COMMANDS:
            with self.subTest(command=command):
                self.assertIn(f"\n.B {command}\n", text)
                for option in re.findall(r"(?<![\w-])(--?[a-z][a-z-]*)", self.run_tool(command, "--help").stdout):
                    self.assertIn(option, text)

    def test_usage_errors(self) -> None:
        cases = [
            (["convert"], "convert", "needs IN and OUT, or files with -o OUTDIR or --beside"),
            (["convert", "a", "b", "c"], "convert", "needs IN and OUT, or files with -o OUTDIR or --beside"),
            (["convert", "--beside"], "convert", "no input files"),
            (["convert", "--beside", "-o", "out", "a"], "convert",
             "--beside writes beside each source: it goes with files, not with -o or -r"),
            (["convert", "--bogus", "a", "b"], "convert", "unknown option '--bogus'"),
            (["convert", "-x", "a", "b"], "convert", "unknown option '-x'"),
            (["convert", "a", "b", "--quality"], "convert", "option '--quality' needs a value"),
            (["convert", "a", "b", "-q"], "convert", "option '-q' needs a value"),
            (["convert", "-q", "high", "a", "b"], "convert", "--quality needs a whole number, not 'high'"),
            (["convert", "--quality=9x", "a", "b"], "convert", "--quality needs a whole number, not '9x'"),
            (["convert", "-q", "99999999999", "a", "b"], "convert",
             "--quality needs a whole number, not '99999999999'"),
            (["convert", "-q", "150", "a", "b"], "convert",
             "--quality takes 1 to 100 (0 for the default), not '150'"),
            (["convert", "-q", "-5", "a", "b"], "convert", "--quality takes 1 to 100 (0 for the default), not '-5'"),
            (["encode", "--quality", "101", "a", "b"], "encode",
             "--quality takes 1 to 100 (0 for the default), not '101'"),
            (["batch", "-q", "1000", "a", "b"], "batch", "--quality takes 1 to 100 (0 for the default), not '1000'"),
            (["convert", "--format", "gif", "a", "b"], "convert", "unknown format 'gif' (jpg, png or bmp)"),
            (["convert", "-o", "out"], "convert", "no input files"),
            (["convert", "-o", "out", "-j", "0", "good.heic"], "convert", "--jobs needs at least 1"),
            (["convert", "-o", "out", "--jobs=two", "good.heic"], "convert",
             "--jobs needs a whole number, not 'two'"),
            (["encode", "a"], "encode", "needs IN and OUT"),
            (["encode", "-q", "", "a", "b"], "encode", "--quality needs a whole number, not ''"),
            (["thumbnail", "a", "b", "c"], "thumbnail", "needs IN and OUT"),
            (["thumbnail", "--quality", "5", "a", "b"], "thumbnail", "unknown option '--quality'"),
            (["info"], "info", "no input files"),
            (["info", "--all", "a"], "info", "unknown option '--all'"),
            (["is-heic"], "is-heic", "no input files"),
            (["is-heic", "-q", "a"], "is-heic", "unknown option '-q'"),
            (["batch", "a"], "batch", "needs INDIR and OUTDIR"),
            (["batch", "--format", "bmp", "a", "b"], "batch", "unknown format 'bmp' (jpg or png)"),
        ]
        for args, command, message in cases:
            with self.subTest(args=args):
                self.check(self.run_tool(*args), 2,
                           stderr=f"vardel: {command}: {message}\nTry 'vardel {command} --help'.\n")
        self.assertFalse(os.path.exists(self.path("out")), "a usage error made the output directory")
        self.assertFalse(os.path.exists(self.path("b")), "a usage error wrote a file")


if __name__ == "__main__":
    unittest.main()
