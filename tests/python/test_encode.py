# SPDX-License-Identifier: MIT
"""test_encode.py: from_image(): HEIF files written from ordinary images, and the library's failures."""

from __future__ import annotations

import os
import pathlib
import re
import unittest

import fixtures as fx
import vardel
from bindingtest import BindingTest


class FromImage(BindingTest):
    @classmethod
    def setUpClass(cls) -> None:
        super().setUpClass()
        fx.write_bytes(cls.path("source.png"), fx.png_bytes(50, 40, 4))

    def test_encodes(self) -> None:
        for bad in [0, 101, 10**30]:
            with self.subTest(quality=bad):
                self.assertRaises(ValueError, vardel.from_image, self.path("source.png"),
                                  self.path("refused.heic"), bad)
                self.assertFalse(os.path.exists(self.path("refused.heic")))
        for quality in [85, 1, 100]:
            with self.subTest(quality=quality):
                out = pathlib.Path(self.path("encoded.heic"))
                self.assertIsNone(vardel.from_image(pathlib.Path(self.path("source.png")), out, quality))
                self.assertEqual(vardel.info(out)["width"], 50)
                self.assertIs(vardel.info(out)["has_alpha"], True)

    def test_failures(self) -> None:
        cases = [("missing.png", "x.heic", "can't fopen"), ("notes.txt", "x.heic", "unknown image type")]
        for source, out, reason in cases:
            with self.subTest(source=source):
                path = self.path(source)
                self.assertFails(lambda: vardel.from_image(path, self.path(out)), "vardel_from_image",
                                 re.escape(f"Failed loading source image '{path}': {reason}"))
        self.assertFails(lambda: vardel.from_image(self.path("source.png"), self.path("nodir", "x.heic")),
                         "vardel_from_image", "Failed writing HEIF file '.+/nodir/x\\.heic' to disk: .+")


if __name__ == "__main__":
    unittest.main()
