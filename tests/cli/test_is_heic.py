# SPDX-License-Identifier: MIT
"""test_is_heic.py: `vardel is-heic`: the answer through the exit status."""

from __future__ import annotations

import unittest

from clitest import ToolTest


class IsHeic(ToolTest):
    def test_answers_by_exit_status(self) -> None:
        cases = [
            (["good.heic"], 0, ""),
            (["cut.heic"], 0, ""),
            (["notes.txt"], 1, ""),
            (["missing.heic"], 1, ""),
            (["folder"], 1, ""),
            (["good.heic", "cut.heic"], 0, ""),
            (["good.heic", "notes.txt"], 1, ""),
            (["--verbose", "good.heic", "notes.txt", "missing.heic"], 1,
             "good.heic: yes\nnotes.txt: no\nmissing.heic: no\n"),
            (["good.heic", "-v"], 0, "good.heic: yes\n"),
            (["--", "-v"], 1, ""),
        ]
        for args, status, stdout in cases:
            with self.subTest(args=args):
                self.check(self.run_tool("is-heic", *args), status, stdout=stdout)


if __name__ == "__main__":
    unittest.main()
