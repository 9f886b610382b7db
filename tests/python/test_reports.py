# SPDX-License-Identifier: MIT
"""test_reports.py: info() and exif(): dicts parsed from the library's reports, failures, threads."""

from __future__ import annotations

import concurrent.futures
import pathlib
import unittest

import fixtures as fx
import vardel
from bindingtest import BindingTest

GOOD_INFO = {"width": 64, "height": 48, "bit_depth": 8, "has_alpha": False, "has_thumbnail": False,
             "color_space": "YCbCr", "exif": False, "image_count": 1}
RICH_INFO = {"width": 40, "height": 30, "bit_depth": 8, "has_alpha": True, "has_thumbnail": True,
             "color_space": "YCbCr", "exif": True, "image_count": 2}
RICH_EXIF = {"Make": "Acme", "Model": "Snap 7", "Orientation": 6, "Software": "vardel \"test\"",
             "DateTime": "", "ExposureTime": "", "FNumber": 0.0, "ISOSpeedRatings": 0,
             "FocalLength": 0.0, "ExifPresent": True}


class Reports(BindingTest):
    @classmethod
    def setUpClass(cls) -> None:
        super().setUpClass()
        exif = fx.tiff_ifd0({271: "Acme", 272: "Snap 7", 274: 6, 305: 'vardel "test"'})
        fx.write_heic(cls.path("rich.heic"), 40, 30, alpha=True, thumbnail=20, exif=exif, images=2)

    def test_reports_are_dicts(self) -> None:
        self.assertEqual(vardel.info(self.path("good.heic")), GOOD_INFO)
        self.assertEqual(vardel.info(pathlib.Path(self.path("rich.heic"))), RICH_INFO)
        self.assertEqual(vardel.exif(self.path("good.heic")), {"ExifPresent": False})
        self.assertEqual(vardel.exif(pathlib.Path(self.path("rich.heic"))), RICH_EXIF)
        self.assertEqual(vardel.last_error(), "")

    def test_failures(self) -> None:
        cases = [
            (vardel.info, "missing.heic", "vardel_info", "Failed reading HEIC file for info: .+"),
            (vardel.info, "folder", "vardel_info", "Failed reading HEIC file for info: not a regular file"),
            (vardel.info, "", "vardel_info", "Invalid null file path for vardel_info"),
            (vardel.exif, "notes.txt", "vardel_exif", "Failed reading HEIC file for EXIF"),
            (vardel.exif, "", "vardel_exif", "Invalid null file path for vardel_exif"),
        ]
        for function, source, name, pattern in cases:
            with self.subTest(function=name, source=source):
                path = self.path(source) if source else ""
                self.assertFails(lambda: function(path), name, pattern)

    def test_bytes_give_the_reports_of_the_file(self) -> None:
        for name in ("good.heic", "rich.heic"):
            data = fx.read_bytes(self.path(name))
            for kind in (bytes, bytearray, memoryview, lambda d: memoryview(bytearray(d))):
                with self.subTest(name, kind=kind):
                    self.assertEqual(vardel.info(kind(data)), vardel.info(self.path(name)))
                    self.assertEqual(vardel.exif(kind(data)), vardel.exif(self.path(name)))
        # Bytes are the file, never a path: a path held in bytes is no HEIF file.
        with self.assertRaises(vardel.VardelValueError):
            vardel.info(self.path("good.heic").encode())

    def test_bytes_that_are_no_photo_say_so_briefly(self) -> None:
        big = b"\xff\xd8" + bytes(range(256)) * 30000  # 7.5 MB that is no HEIF file
        cases = [(vardel.info, "vardel_info_memory", "Failed reading HEIC data for info: .+"),
                 (vardel.exif, "vardel_exif_memory", "Failed reading HEIC data for EXIF: .+")]
        for function, name, pattern in cases:
            for data in (big, b"", fx.read_bytes(self.path("cut.heic"))):
                with self.subTest(name, size=len(data)):
                    before = vardel.last_error()
                    with self.assertRaises(ValueError) as caught:
                        function(data)
                    error = caught.exception
                    self.assertIsInstance(error, vardel.VardelError)
                    self.assertEqual(error.function, name)
                    self.assertRegex(error.message, "^" + pattern + "$")
                    self.assertLess(len(error.message), 256)
                    self.assertEqual(vardel.last_error(), before)

    def test_full_report_failures_leave_the_process_slot(self) -> None:
        for source, pattern in [("missing.heic", "Failed reading HEIC file for EXIF"),
                                ("notes.txt", "Failed reading HEIC file for EXIF"),
                                ("", "Invalid arguments to vardel_exif_all")]:
            with self.subTest(source=source):
                path = self.path(source) if source else ""
                with self.assertRaisesRegex(vardel.VardelError, "^" + pattern + "$") as caught:
                    vardel.exif_all(path)
                self.assertEqual(caught.exception.function, "vardel_exif_all")
                self.assertEqual(vardel.last_error(), "")

    def test_threads_each_get_their_own_report(self) -> None:
        def task(n: int):
            if n % 2:
                return vardel.info(self.path("rich.heic")), vardel.exif(self.path("good.heic"))
            return vardel.info(self.path("good.heic")), vardel.exif(self.path("rich.heic"))

        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            results = list(pool.map(task, range(64)))
        for n, result in enumerate(results):
            expected = (RICH_INFO, {"ExifPresent": False}) if n % 2 else (GOOD_INFO, RICH_EXIF)
            self.assertEqual(result, expected, f"task {n}")

    def test_every_field_from_many_threads(self) -> None:
        # The full report lives in the caller's buffer: threads never see
        # each other's.
        photo = fx.tiff_block({271: "Acme", 274: 6}, {0x9003: "2024:06:01 12:30:45",
                                                      0x9011: "-05:00"})
        fx.write_heic(self.path("photo.heic"), 32, 24, exif=photo)
        full = {"Make": "Acme", "Orientation": 6, "DateTimeOriginal": "2024:06:01 12:30:45",
                "OffsetTimeOriginal": "-05:00"}
        self.assertEqual(vardel.exif_all(pathlib.Path(self.path("photo.heic"))), full)
        names = ["photo.heic", "good.heic", "rich.heic"]
        wanted = [full, {}, {"Make": "Acme", "Model": "Snap 7", "Orientation": 6,
                             "Software": 'vardel "test"'}]
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            results = list(pool.map(lambda n: vardel.exif_all(self.path(names[n % 3])), range(48)))
        for n, result in enumerate(results):
            self.assertEqual(result, wanted[n % 3], f"task {n}")


if __name__ == "__main__":
    unittest.main()
