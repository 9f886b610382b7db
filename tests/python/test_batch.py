# SPDX-License-Identifier: MIT
"""test_batch.py: batch() returns the count; formats; a directory that does not open."""

from __future__ import annotations

import os
import pathlib
import shutil
import unittest

import fixtures as fx
import vardel
from bindingtest import BindingTest


class Batch(BindingTest):
    @classmethod
    def setUpClass(cls) -> None:
        super().setUpClass()
        os.mkdir(cls.path("photos"))
        for name in ["a.heic", "b.HEIF", ".hidden.heic"]:
            shutil.copy(cls.path("good.heic"), cls.path("photos", name))
        shutil.copy(cls.path("notes.txt"), cls.path("photos", "notes.heic"))
        shutil.copy(cls.path("cut.heic"), cls.path("photos", "cut.heic"))

    def test_count_and_formats(self) -> None:
        cases = [({}, "jpg", "jpeg"), ({"format": "png"}, "png", "png"),
                 ({"format": "JPEG", "quality": 40}, "jpg", "jpeg")]
        for i, (options, ext, kind) in enumerate(cases):
            with self.subTest(options=options):
                out = pathlib.Path(self.path(f"out{i}"))
                out.mkdir()
                self.assertEqual(vardel.batch(pathlib.Path(self.path("photos")), out, **options), 2)
                self.assertEqual(sorted(os.listdir(out)), [f"a.{ext}", f"b.{ext}"])
                self.assertEqual(fx.image_kind(out / f"a.{ext}"), (kind, 64, 48))
                self.assertEqual(vardel.last_error(), "")

    def test_failures(self) -> None:
        self.assertFails(lambda: vardel.batch(self.path("nodir"), self.tmp), "vardel_batch",
                         "Failed opening input directory")
        # The library only counts: nothing converts into a missing directory.
        self.assertEqual(vardel.batch(self.path("photos"), self.path("nodir")), 0)
        for bad in ["bmp", "", 1, None]:
            with self.subTest(format=bad):
                self.assertRaises(ValueError, vardel.batch, self.path("photos"), self.tmp, bad)


if __name__ == "__main__":
    unittest.main()
