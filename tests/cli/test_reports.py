# SPDX-License-Identifier: MIT
"""test_reports.py: `vardel info` and `vardel exif`: the library's JSON lines, one file or several."""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from typing import List

import fixtures as fx
from clitest import TIMEOUT, TOOL, Arg, ToolTest

# The short report's fields come first, as vardel_info() gives them, then
# the sequence and each top-level image.
INFO_GOOD = ('{"width":64,"height":48,"bit_depth":8,"has_alpha":false,"has_thumbnail":false,'
             '"color_space":"YCbCr","exif":false,"image_count":1,"sequence_frames":0,"images":['
             '{"index":1,"primary":true,"width":64,"height":48,"bit_depth":8,"has_alpha":false,'
             '"thumbnails":[],"depth_images":[],"auxiliary_images":[],"hdr":null,"color_profile":"none",'
             '"exif_size":0,"xmp_size":0}]}')
INFO_RICH = ('{"width":40,"height":30,"bit_depth":8,"has_alpha":true,"has_thumbnail":true,'
             '"color_space":"YCbCr","exif":true,"image_count":2,"sequence_frames":0,"images":['
             '{"index":1,"primary":true,"width":40,"height":30,"bit_depth":8,"has_alpha":true,'
             '"thumbnails":["20x14"],"depth_images":[],"auxiliary_images":[],"hdr":null,"color_profile":"none",'
             '"exif_size":66,"xmp_size":0},'
             '{"index":2,"primary":false,"width":32,"height":32,"bit_depth":8,"has_alpha":false,'
             '"thumbnails":[],"depth_images":[],"auxiliary_images":[],"hdr":null,"color_profile":"none",'
             '"exif_size":0,"xmp_size":0}]}')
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
            ("info", "", "Invalid null file path for vardel_info_all"),
            ("exif", "cut.heic", "Failed reading HEIC file for EXIF"),
            ("exif", "", "Invalid null file path for vardel_exif"),
        ]
        for command, source, message in cases:
            with self.subTest(command=command, source=source):
                self.check_failure(self.run_tool(command, source), 1,
                                   f"vardel: {re.escape(source)}: {message}\n")


# A photo's EXIF as a block made here: IFD0 and the Exif IFD.
PHOTO_IFD0 = {271: "Acme  ", 272: "Snap 7", 274: 6, 306: "2024:06:01 14:00:00"}
PHOTO_EXIF = {0x9003: "2024:06:01 12:30:45", 0x9011: "+02:00", 0x8827: 200,
              0xA434: "Acme 24-70mm F2.8"}
PHOTO_ALL = ('{"Make":"Acme","Model":"Snap 7","Orientation":6,"ModifyDate":"2024:06:01 14:00:00",'
             '"ISO":200,"DateTimeOriginal":"2024:06:01 12:30:45","OffsetTimeOriginal":"+02:00",'
             '"LensModel":"Acme 24-70mm F2.8"}')


class FullExif(ToolTest):
    @classmethod
    def setUpClass(cls) -> None:
        super().setUpClass()
        block = fx.tiff_block(PHOTO_IFD0, PHOTO_EXIF)
        fx.write_heic(cls.path("photo.heic"), 32, 24, exif=block)
        fx.write_bytes(cls.path("photo.png"), fx.png_bytes(8, 8, exif=block))
        fx.write_bytes(cls.path("plain.png"), fx.png_bytes(8, 8))

    def test_every_field_of_heic_and_png(self) -> None:
        for name, line in [("photo.heic", PHOTO_ALL), ("photo.png", PHOTO_ALL),
                           ("plain.png", "{}"), ("good.heic", "{}")]:
            with self.subTest(name=name):
                self.check(self.run_tool("exif", "--all", "--bare", name), 0, stdout=line + "\n")
        result = self.run_tool("exif", "--all", "photo.heic", "missing.heic", "plain.png")
        self.check_failure(result, 1, "vardel: missing.heic: Failed reading HEIC file for EXIF: "
                                      "No such file or directory\n", stdout=None)
        self.assertEqual([json.loads(line) for line in result.stdout.splitlines()],
                         [{"file": "photo.heic", "exif": json.loads(PHOTO_ALL)},
                          {"file": "plain.png", "exif": {}}])
        # The nine-field report stays as it was.
        self.check(self.run_tool("exif", "--bare", "photo.heic"), 0, stdout=None)
        self.assertIn('"DateTime":"2024:06:01 14:00:00"', self.run_tool("exif", "photo.heic").stdout)
        self.check_failure(self.run_tool("info", "--all", "photo.heic"), 2,
                           "vardel: info: unknown option '--all'\n.*\n")


# What the corpus and exiftool are allowed to disagree on: fields exiftool
# shows that the report leaves out (CFAPattern's bytes are binary data).
NOT_SHOWN = {"CFAPattern"}
EXIF_GROUPS = ("IFD0", "ExifIFD", "GPS", "InteropIFD")
# exiftool's own tags made of several fields, under the names the report uses.
SIGNED = ("GPSLatitude", "GPSLongitude", "GPSAltitude", "GPSDestLatitude", "GPSDestLongitude",
          "GPSPosition", "GPSDateTime")


def exiftool_fields(path: str) -> dict:
    """The EXIF fields exiftool reads from 'path', as `exiftool -j -n` names
    them: the first of each name in IFD0, Exif, GPS, Interop order, and the
    signed GPS values.  A JPEG that is only its EXIF segment (camera samples
    cut after it), which exiftool refuses as a JPEG, is read as its TIFF data."""
    def run(target: str) -> dict:
        out = subprocess.run(["exiftool", "-j", "-n", "-G1", "-a", "-EXIF:all", "-Composite:all",
                              target], capture_output=True, text=True, timeout=TIMEOUT).stdout
        return json.loads(out or "[{}]")[0]
    tags = run(path)
    if not any(k.split(":")[0] in EXIF_GROUPS for k in tags):
        tiff = jpeg_tiff(path)
        if tiff:
            with tempfile.NamedTemporaryFile(suffix=".exif") as f:
                f.write(tiff)
                f.flush()
                tags = run(f.name)
    fields: dict = {}
    for group in EXIF_GROUPS:
        for key, value in tags.items():
            if key.startswith(group + ":"):
                fields.setdefault(key.split(":", 1)[1], value)
    for name in SIGNED:
        if "Composite:" + name in tags:
            fields[name] = tags["Composite:" + name]
    return {k: v for k, v in fields.items() if not str(v).startswith("(Binary data")}


def jpeg_tiff(path: str) -> bytes:
    """The TIFF data of a JPEG's first EXIF segment, or b""."""
    with open(path, "rb") as f:
        data = f.read()
    i = 2
    if data[:2] != b"\xff\xd8":
        return b""
    while i + 4 <= len(data) and data[i] == 0xFF and data[i + 1] not in (0xD9, 0xDA):
        length = data[i + 2] << 8 | data[i + 3]
        if data[i + 1] == 0xE1 and data[i + 4:i + 10] == b"Exif\0\0":
            return data[i + 10:i + 2 + length]
        i += 2 + length
    return b""


def agree(ours, theirs) -> bool:
    """Numbers within a part in 10^9 (exiftool prints some with fewer digits), text exactly."""
    def number(v):
        if isinstance(v, bool):
            return None
        try:
            return float(v)
        except (TypeError, ValueError):
            return None
    a, b = number(ours), number(theirs)
    if a is not None and b is not None:
        return abs(a - b) <= 1e-9 * max(abs(a), abs(b)) + 1e-12
    return str(ours) == str(theirs)


class FullExifCorpus(ToolTest):
    def test_agrees_with_exiftool_on_every_corpus_file(self) -> None:
        corpus = os.environ.get("VARDEL_CORPUS_DIR", "")
        if not corpus or not os.path.isdir(os.path.join(corpus, "heic")):
            self.skipTest(f"no corpus at '{corpus}' (VARDEL_CORPUS_DIR)")
        if shutil.which("exiftool") is None:
            self.skipTest("exiftool is not installed (scripts/setup.sh installs it)")
        files = sorted(os.path.join(corpus, folder, name)
                       for folder in ("heic", "sources", "broken")
                       for name in os.listdir(os.path.join(corpus, folder)))
        compared = 0
        for path in files:
            with self.subTest(file=os.path.relpath(path, corpus)):
                theirs = exiftool_fields(path)
                result = self.run_tool("exif", "--all", "--bare", path)
                if result.status != 0:
                    # Only a file exiftool finds no EXIF in may fail (a GIF, a broken HEIC).
                    self.assertEqual(theirs, {}, result.stderr)
                    continue
                ours = json.loads(result.stdout)
                for name in sorted(set(ours) & set(theirs)):
                    self.assertTrue(agree(ours[name], theirs[name]),
                                    f"{name}: ours {ours[name]!r}, exiftool's {theirs[name]!r}")
                self.assertEqual(set(theirs) - set(ours) - NOT_SHOWN, set())
                compared += len(set(ours) & set(theirs))
        self.assertGreater(compared, 500)  # the comparison saw the corpus's fields


if __name__ == "__main__":
    unittest.main()
