"""test_reports.py: `vardel info` and `vardel exif`: the library's JSON lines, one file or several."""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import sys
import unittest
from typing import List

import fixtures as fx
from clitest import TIMEOUT, TOOL, Arg, ToolTest

INFO_GOOD = ('{"width":64,"height":48,"bit_depth":8,"has_alpha":false,"has_thumbnail":false,'
             '"color_space":"YCbCr","exif":false,"image_count":1}')
INFO_RICH = ('{"width":40,"height":30,"bit_depth":8,"has_alpha":true,"has_thumbnail":true,'
             '"color_space":"YCbCr","exif":true,"image_count":2}')
EXIF_RICH = ('{"Make":"Acme","Model":"Snap 7","Orientation":1,"Software":"","DateTime":"",'
             '"ExposureTime":"","FNumber":0.00,"ISOSpeedRatings":0,"FocalLength":0.0,'
             '"ExifPresent":true}')
NO_EXIF = '{"ExifPresent":false}'


class Reports(ToolTest):
    @classmethod
    def setUpClass(cls) -> None:
        super().setUpClass()
        exif = fx.tiff_ifd0({271: "Acme", 272: "Snap 7", 274: 1})
        fx.write_heic(cls.path("rich.heic"), 40, 30, alpha=True, thumbnail=20, exif=exif, images=2)
        # File names that JSON must escape, and one that is not UTF-8.
        for name in ['quo"te.heic', "back\\slash.heic", "tab\tname.heic", "caf\u00e9.heic"]:
            shutil.copy(cls.path("good.heic"), cls.path(name))
        shutil.copy(cls.path("good.heic"), os.path.join(os.fsencode(cls.tmp), b"bad\xffname.heic"))

    def test_one_file_has_the_shape_of_several(self) -> None:
        # `vardel exif photos/*.heic | jq .exif.Model` must not depend on how
        # many files the glob matched; --bare gives the library's line alone.
        cases = [("info", "good.heic", INFO_GOOD), ("info", "rich.heic", INFO_RICH),
                 ("exif", "good.heic", NO_EXIF), ("exif", "rich.heic", EXIF_RICH)]
        for command, source, line in cases:
            with self.subTest(command=command, source=source):
                self.check(self.run_tool(command, source), 0,
                           stdout=f'{{"file":"{source}","{command}":{line}}}\n')
                self.check(self.run_tool(command, "--bare", source), 0, stdout=line + "\n")
                with open(self.path(source), "rb") as f:
                    piped = subprocess.run([TOOL, command, "--bare", "-"], stdin=f, capture_output=True,
                                           timeout=TIMEOUT)
                self.assertEqual((piped.returncode, piped.stdout.decode()), (0, line + "\n"), piped)
        for command in ("info", "exif"):
            with self.subTest(command=command, bare="two files"):
                self.check_failure(self.run_tool(command, "--bare", "good.heic", "rich.heic"), 2,
                                   f"vardel: {command}: --bare takes exactly one file\n.*\n")

    def test_several_files_print_json_lines(self) -> None:
        for command, key, missing, text in [
            ("info", "info", "Failed reading HEIC file for info: .+", "Failed reading HEIC file for info: .+"),
            ("exif", "exif", "Failed reading HEIC file for EXIF: No such file or directory",
             "Failed reading HEIC file for EXIF"),
        ]:
            with self.subTest(command=command):
                result = self.run_tool(command, "good.heic", "missing.heic", "rich.heic", "notes.txt")
                self.check_failure(result, 1, f"vardel: missing.heic: {missing}\n"
                                              f"vardel: notes.txt: {text}\n", stdout=None)
                lines = [json.loads(line) for line in result.stdout.splitlines()]
                good, rich = (INFO_GOOD, INFO_RICH) if command == "info" else (NO_EXIF, EXIF_RICH)
                self.assertEqual(lines, [{"file": "good.heic", key: json.loads(good)},
                                         {"file": "rich.heic", key: json.loads(rich)}])
                tool = subprocess.run([sys.executable, "-m", "json.tool", "--json-lines"],
                                      input=result.stdout.encode(), capture_output=True, timeout=TIMEOUT)
                self.assertEqual(tool.returncode, 0, tool.stderr)

    def test_file_names_are_json_strings(self) -> None:
        names: List[Arg] = ['quo"te.heic', "back\\slash.heic", "tab\tname.heic", "caf\u00e9.heic",
                            b"bad\xffname.heic"]
        result = self.run_tool("info", *names)
        self.check(result, 0, stdout=None)
        files = [json.loads(line)["file"] for line in result.stdout.splitlines()]
        self.assertEqual(files, names[:4] + ["bad\ufffdname.heic"])
        self.assertNotIn("\t", result.stdout)

    def test_failures(self) -> None:
        cases = [
            ("info", "missing.heic", "Failed reading HEIC file for info: .+"),
            ("info", "folder", "Failed reading HEIC file for info: not a regular file"),
            ("info", "", "Invalid null file path for vardel_info"),
            ("exif", "cut.heic", "Failed reading HEIC file for EXIF"),
            ("exif", "", "Invalid null file path for vardel_exif"),
        ]
        for command, source, message in cases:
            with self.subTest(command=command, source=source):
                self.check_failure(self.run_tool(command, source), 1,
                                   f"vardel: {re.escape(source)}: {message}\n")


if __name__ == "__main__":
    unittest.main()
