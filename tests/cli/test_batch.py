"""test_batch.py: `vardel batch`: the library's walk of one directory."""

from __future__ import annotations

import os
import shutil
import unittest

from clitest import ToolTest


class Batch(ToolTest):
    @classmethod
    def setUpClass(cls) -> None:
        super().setUpClass()
        os.mkdir(cls.path("photos"))
        for name in ["a.heic", "b.HEIF", ".hidden.heic"]:
            shutil.copy(cls.path("good.heic"), cls.path("photos", name))
        shutil.copy(cls.path("notes.txt"), cls.path("photos", "notes.txt"))
        shutil.copy(cls.path("cut.heic"), cls.path("photos", "cut.heic"))

    def test_directory_walk(self) -> None:
        for args, ext in [([], "jpg"), (["--format", "png"], "png"), (["-f", "jpeg", "-q", "50"], "jpg")]:
            with self.subTest(args=args):
                out = self.path("out-" + "-".join(args))
                os.mkdir(out)
                self.check(self.run_tool("batch", *args, "photos", out), 0, stdout="converted 2\n")
                self.assertEqual(sorted(os.listdir(out)), [f"a.{ext}", f"b.{ext}"])

    def test_failures(self) -> None:
        self.check(self.run_tool("batch", "nodir", "."), 1,
                   stderr="vardel: nodir: Failed opening input directory\n")
        # The library counts; a missing output directory converts nothing.
        self.check(self.run_tool("batch", "photos", "nodir"), 0, stdout="converted 0\n")


if __name__ == "__main__":
    unittest.main()
