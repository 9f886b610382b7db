# SPDX-License-Identifier: MIT
"""test_encode.py: `vardel encode`: image files to HEIF."""

from __future__ import annotations

import json
import re
import unittest

import fixtures as fx
from clitest import ToolTest


class Encode(ToolTest):
    @classmethod
    def setUpClass(cls) -> None:
        super().setUpClass()
        fx.write_bytes(cls.path("source.png"), fx.png_bytes(50, 40))
        fx.write_bytes(cls.path("grey.png"), fx.png_bytes(64, 64, 1))
        fx.write_bytes(cls.path("grey_alpha.png"), fx.png_bytes(64, 64, 2))
        fx.write_bytes(cls.path("deep.png"), fx.png_bytes(64, 64, 3, bits=16))

    def test_image_to_heif(self) -> None:
        for args in [[], ["--quality", "40"], ["-q", "0"]]:
            with self.subTest(args=args):
                out = self.path("encoded.heic")
                self.check(self.run_tool("encode", *args, "source.png", out), 0)
                self.assertTrue(fx.is_heif_bytes(fx.read_bytes(out)))
                back = self.path("back.png")
                self.check(self.run_tool("convert", out, back), 0)
                self.assertEqual(fx.image_kind(back), ("png", 50, 40))

    def test_depth_and_grey_are_kept(self) -> None:
        # source, options, hvcC chroma_format_idc (0: monochrome), bits, alpha
        cases = [
            ("grey.png", [], 0, 8, False),
            ("grey_alpha.png", [], 0, 8, True),
            ("grey_alpha.png", ["--depth", "12"], 0, 12, True),
            ("deep.png", [], 1, 10, False),
            ("deep.png", ["--depth", "12"], 1, 12, False),
            ("deep.png", ["--depth", "8"], 1, 8, False),
            ("source.png", ["--depth", "10"], 1, 10, False),
        ]
        for source, options, chroma, bits, alpha in cases:
            with self.subTest(source=source, options=options):
                out = self.path("depth.heic")
                self.check(self.run_tool("encode", *options, source, out), 0)
                self.assertEqual(fx.hevc_form(fx.read_bytes(out)), (chroma, bits))
                info = json.loads(self.run_tool("info", "--bare", out).stdout)
                self.assertEqual((info["bit_depth"], info["has_alpha"]), (bits, alpha))
        for depth in ["9", "16", "0", "ten"]:
            with self.subTest(depth=depth):
                result = self.run_tool("encode", "--depth", depth, "deep.png", "x.heic")
                self.check_failure(result, 2,
                                   f"vardel: encode: --depth takes 8, 10 or 12, not '{depth}'\n.*\n")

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
