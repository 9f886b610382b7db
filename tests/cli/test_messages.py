# SPDX-License-Identifier: MIT
"""test_messages.py: each message names the right thing: what a file that is
not HEIC is instead, why a report could not read a file, '-' as '-', and a
report that standard output refused as the command's failure."""

from __future__ import annotations

import os
import shutil
import subprocess
import unittest

import fixtures as fx
from clitest import TIMEOUT, TOOL, ToolTest


class Messages(ToolTest):
    @classmethod
    def setUpClass(cls) -> None:
        super().setUpClass()
        done = subprocess.run([TOOL, "convert", "good.heic", "photo.jpg"], cwd=cls.tmp,
                              capture_output=True, timeout=TIMEOUT)
        assert done.returncode == 0, done.stderr
        shutil.copy(cls.path("photo.jpg"), cls.path("renamed.heic"))  # a JPEG under a HEIC name
        fx.write_bytes(cls.path("picture.heic"), fx.png_bytes(8, 8))

    def test_each_failure_names_its_reason(self) -> None:
        read = "Failed to read HEIC file '{0}': "
        cases = [
            (["convert", "renamed.heic", "out.jpg"],
             "vardel: renamed.heic: " + read.format("renamed.heic") + "it is a JPEG image, not HEIC\n"),
            (["convert", "picture.heic", "out.png"],
             "vardel: picture.heic: " + read.format("picture.heic") + "it is a PNG image, not HEIC\n"),
            (["convert", "--silent", "-o", "outs", "renamed.heic"],
             "vardel: renamed.heic: " + read.format("renamed.heic") + "it is a JPEG image, not HEIC\n"),
            (["thumbnail", "picture.heic", "t.jpg"],
             "vardel: picture.heic: Failed reading HEIC file for thumbnail\n"),
            (["info", "renamed.heic"],
             "vardel: renamed.heic: Failed reading HEIC file for info: it is a JPEG image, not HEIC\n"),
            (["exif", "renamed.heic"],
             "vardel: renamed.heic: Failed reading HEIC file for EXIF: it is a JPEG image, not HEIC\n"),
            (["exif", "missing.heic"],
             "vardel: missing.heic: Failed reading HEIC file for EXIF: No such file or directory\n"),
            # Bytes of no known kind keep libheif's own reason.
            (["convert", "notes.txt", "out.jpg"],
             "vardel: notes.txt: " + read.format("notes.txt") + "Invalid input: No 'ftyp' box\n"),
        ]
        for args, stderr in cases:
            with self.subTest(args=args):
                self.check(self.run_tool(*args), 1, stdout=None, stderr=stderr)
                self.assertFalse(os.path.exists(self.path("out.jpg")))

    def test_standard_input_is_named_dash(self) -> None:
        proc = subprocess.run([TOOL, "convert", "-", "out.jpg"], cwd=self.tmp, input=b"not a photo",
                              capture_output=True, timeout=TIMEOUT)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stderr, b"vardel: -: Failed to read HEIC file '-': Invalid input: "
                                      b"No 'ftyp' box\n")

    def test_a_full_standard_output_is_the_commands_failure(self) -> None:
        for command in ("info", "exif"):
            with self.subTest(command=command), open("/dev/full", "wb") as full:
                proc = subprocess.run([TOOL, command, "good.heic"], cwd=self.tmp, stdout=full,
                                      stderr=subprocess.PIPE, timeout=TIMEOUT)
                self.assertEqual(proc.returncode, 1)
                self.assertEqual(proc.stderr.decode(), f"vardel: {command}: cannot write to standard "
                                                       "output: No space left on device\n")


if __name__ == "__main__":
    unittest.main()
