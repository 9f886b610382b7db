# SPDX-License-Identifier: MIT
"""test_thumbnail.py: `vardel thumbnail`: embedded or reduced thumbnails."""

from __future__ import annotations

import unittest

import fixtures as fx
from clitest import ToolTest


class Thumbnail(ToolTest):
    @classmethod
    def setUpClass(cls) -> None:
        super().setUpClass()
        fx.write_heic(cls.path("thumbed.heic"), 64, 48, thumbnail=32)
        fx.write_heic(cls.path("large.heic"), 400, 200)

    def test_embedded_or_reduced(self) -> None:
        cases = [("thumbed.heic", "t.png", ("png", 32, 24)),
                 ("thumbed.heic", "t.jpg", ("jpeg", 32, 24)),
                 ("large.heic", "t.bmp", ("bmp", 320, 160)),
                 ("good.heic", "t.png", ("png", 64, 48))]
        for source, out, kind in cases:
            with self.subTest(source=source, out=out):
                self.check(self.run_tool("thumbnail", source, out), 0)
                self.assertEqual(fx.image_kind(self.path(out)), kind)

    def test_failures(self) -> None:
        cases = [("missing.heic", "t.png", "Failed reading HEIC file for thumbnail"),
                 ("notes.txt", "t.png", "Failed reading HEIC file for thumbnail"),
                 ("good.heic", "nodir/t.png",
                  "Failed writing thumbnail image output file 'nodir/t.png': No such file or directory")]
        for source, out, message in cases:
            with self.subTest(source=source, out=out):
                self.check(self.run_tool("thumbnail", source, out), 1,
                           stderr=f"vardel: {source}: {message}\n")


if __name__ == "__main__":
    unittest.main()
