# SPDX-License-Identifier: MIT
"""test_encode.py: `vardel encode`: image files to HEIF."""

from __future__ import annotations

import re
import unittest

import fixtures as fx
from clitest import ToolTest


class Encode(ToolTest):
    @classmethod
    def setUpClass(cls) -> None:
        super().setUpClass()
        fx.write_bytes(cls.path("source.png"), fx.png_bytes(50, 40))

    def test_image_to_heif(self) -> None:
        for args in [[], ["--quality", "40"], ["-q", "0"]]:
            with self.subTest(args=args):
                out = self.path("encoded.heic")
                self.check(self.run_tool("encode", *args, "source.png", out), 0)
                self.assertTrue(fx.is_heif_bytes(fx.read_bytes(out)))
                back = self.path("back.png")
                self.check(self.run_tool("convert", out, back), 0)
                self.assertEqual(fx.image_kind(back), ("png", 50, 40))

    def test_failures(self) -> None:
        cases = [
            ("missing.png", "x.heic", "Failed loading source image 'missing.png': can't fopen"),
            ("notes.txt", "x.heic", "Failed loading source image 'notes.txt': unknown image type"),
            ("source.png", "nodir/x.heic", "Failed writing HEIF file 'nodir/x.heic' to disk: No such file or directory"),
        ]
        for source, out, message in cases:
            with self.subTest(source=source, out=out):
                self.check_failure(self.run_tool("encode", source, out), 1,
                                   f"vardel: {re.escape(source)}: {message}\n")


if __name__ == "__main__":
    unittest.main()
