# SPDX-License-Identifier: MIT
"""test_batch.py: `vardel batch`: the library's walk of one directory."""

from __future__ import annotations

import os
import shutil
import unittest

import fixtures as fx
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
        # cut.heic is HEIC by its first bytes and does not decode: it is
        # reported, the others are converted, and the run fails.
        cut = "vardel: photos/cut.heic: Failed to read HEIC file 'photos/cut.heic': .+\n"
        for args, ext in [([], "jpg"), (["--format", "png"], "png"), (["-f", "jpeg", "-q", "50"], "jpg")]:
            with self.subTest(args=args):
                out = self.path("out-" + "-".join(args))
                os.mkdir(out)
                self.check_failure(self.run_tool("batch", *args, "photos", out), 1, cut,
                                   stdout="converted 2\n")
                self.assertEqual(sorted(os.listdir(out)), [f"a.{ext}", f"b.{ext}"])

    def test_nothing_written_is_a_failure(self) -> None:
        os.mkdir(self.path("locked"))
        os.chmod(self.path("locked"), 0o500)
        cases = [
            (["nodir", "."], "vardel: nodir: Failed opening input directory\n"),
            (["photos", "nodir"], "vardel: nodir: cannot use the output directory: No such file or directory\n"),
            (["photos", "notes.txt"], "vardel: notes.txt: not a directory\n"),
        ]
        if os.geteuid() != 0:  # root writes anywhere
            cases.append((["photos", "locked"], "vardel: locked: cannot write into the output directory: .+\n"))
        for args, stderr in cases:
            with self.subTest(args=args):
                self.check_failure(self.run_tool("batch", *args), 1, stderr)

    def test_never_writes_over_a_heic_file(self) -> None:
        d = self.path("same")
        os.mkdir(d)
        shutil.copy(self.path("good.heic"), os.path.join(d, "x.jpg"))
        shutil.copy(self.path("good.heic"), os.path.join(d, "y.heic"))
        with open(self.path("good.heic"), "rb") as f:
            original = f.read()
        result = self.run_tool("batch", "same", "same")
        self.check_failure(result, 1, "vardel: same/x.jpg: 'same/x.jpg' is a HEIC file; it is not replaced\n",
                           stdout="converted 1\n")
        with open(os.path.join(d, "x.jpg"), "rb") as f:
            self.assertEqual(f.read(), original)
        self.assertEqual(fx.image_kind(os.path.join(d, "y.jpg"))[0], "jpeg")

if __name__ == "__main__":
    unittest.main()
