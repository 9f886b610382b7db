# SPDX-License-Identifier: MIT
"""test_thumbnail.py: thumbnail(): embedded or reduced thumbnails, and the library's failures."""

from __future__ import annotations

import pathlib
import re
import unittest

import fixtures as fx
import vardel
from bindingtest import BindingTest


class Thumbnail(BindingTest):
    @classmethod
    def setUpClass(cls) -> None:
        super().setUpClass()
        fx.write_heic(cls.path("thumbed.heic"), 64, 48, thumbnail=32)

    def test_embedded_or_reduced(self) -> None:
        cases = [("thumbed.heic", "t.png", ("png", 32, 24)), ("good.heic", "t.jpg", ("jpeg", 64, 48))]
        for source, out, kind in cases:
            with self.subTest(source=source):
                self.assertIsNone(vardel.thumbnail(pathlib.Path(self.path(source)), self.path(out)))
                self.assertEqual(fx.image_kind(self.path(out)), kind)

    def test_failures(self) -> None:
        cases = [("missing.heic", "t.png", "Failed reading HEIC file for thumbnail"),
                 ("good.heic", "nodir/t.png", "Failed writing thumbnail image output file '{out}': "
                  "No such file or directory")]
        for source, out, message in cases:
            with self.subTest(source=source):
                self.assertFails(lambda: vardel.thumbnail(self.path(source), self.path(out)),
                                 "vardel_thumbnail",
                                 re.escape(message.replace("{out}", self.path(out))))


if __name__ == "__main__":
    unittest.main()
