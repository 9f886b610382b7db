# SPDX-License-Identifier: MIT
"""test_convert.py: to_jpg, to_png, to_bmp and to_image: paths of every kind, quality, failures, threads."""

from __future__ import annotations

import concurrent.futures
import os
import pathlib
import re
import unittest

import fixtures as fx
import vardel
from bindingtest import READ_FAILURE, BindingTest


class Convert(BindingTest):
    def test_each_conversion_with_every_kind_of_path(self) -> None:
        cases = [
            (vardel.to_png, "a.png", "png"),
            (vardel.to_bmp, "a.bmp", "bmp"),
            (vardel.to_jpg, "a.jpg", "jpeg"),
            (vardel.to_image, "b.jpeg", "jpeg"),
            (vardel.to_image, "b.BMP", "bmp"),
            (vardel.to_image, "b.Png", "png"),
        ]
        kinds = [str, os.fsencode, pathlib.Path, lambda p: pathlib.PurePosixPath(p)]
        for function, out, kind in cases:
            for make in kinds:
                with self.subTest(function=function.__name__, out=out, path=make):
                    target = self.path(out)
                    if os.path.exists(target):
                        os.remove(target)
                    self.assertIsNone(function(make(self.path("good.heic")), make(target)))
                    self.assertEqual(fx.image_kind(target), (kind, 64, 48))

    def test_unknown_extensions_are_refused(self) -> None:
        # The library's rule: from the last dot, none when it starts the path.
        for function in (vardel.to_image, vardel.thumbnail):
            for name in ["b.webp", "b.gif", "noext", "b.jpg.heic", "b.other"]:
                with self.subTest(function=function.__name__, name=name):
                    with self.assertRaisesRegex(ValueError, "cannot tell the output format"):
                        function(self.path("good.heic"), self.path(name))
                    self.assertFalse(os.path.exists(self.path(name)))
            with self.subTest(function=function.__name__, name=".jpg"):
                with self.assertRaises(ValueError):
                    function(self.path("good.heic"), ".jpg")

    def test_quality(self) -> None:
        def tables(*quality: int) -> bytes:
            out = self.path("q.jpg")
            vardel.to_jpg(self.path("good.heic"), out, *quality)
            return fx.jpeg_quant_tables(out)

        default = tables()
        self.assertEqual(tables(90), default)
        self.assertNotEqual(tables(10), default)
        self.assertNotEqual(tables(100), default)
        self.assertNotEqual(tables(1), tables(10))
        # The library would map these; the binding refuses them before it is called.
        for quality in [0, -1, 101, 500, -(10**30), 10**30]:
            with self.subTest(quality=quality):
                self.assertRaisesRegex(ValueError, "^quality must be 1 to 100", tables, quality)
        self.assertRaises(TypeError, tables, 90.0)
        self.assertRaises(TypeError, vardel.to_jpg, self.path("good.heic"), self.path("q.jpg"), 50.0)

    def test_failures(self) -> None:
        out = self.path("x.png")
        cases = [
            (vardel.to_png, "missing.heic", out, "vardel_to_png", READ_FAILURE + ".+"),
            (vardel.to_jpg, "notes.txt", out, "vardel_to_jpg", READ_FAILURE + ".+"),
            (vardel.to_bmp, "cut.heic", out, "vardel_to_bmp", READ_FAILURE + ".+"),
            (vardel.to_image, "folder", out, "vardel_to_image", READ_FAILURE + "not a regular file"),
            (vardel.to_image, "good.heic", self.path("nodir", "x.jpg"), "vardel_to_image",
             "Failed writing JPEG output file '.+/nodir/x\\.jpg': No such file or directory"),
            (vardel.to_png, "good.heic", "", "vardel_to_png",
             "Failed writing PNG output file '': No such file or directory"),
        ]
        for function, source, target, name, pattern in cases:
            with self.subTest(function=name, source=source):
                source_path = self.path(source)
                self.assertFails(lambda: function(source_path, target), name,
                                 pattern.replace("{0}", re.escape(source_path)))
                self.assertFalse(os.path.exists(out))

    def test_bad_paths_never_reach_the_library(self) -> None:
        vardel.to_png(self.path("good.heic"), self.path("ok.png"))
        for bad, error in [(None, TypeError), (3, TypeError), ("good\0.heic", ValueError),
                           (b"x\0", ValueError), (pathlib.Path("a\0b"), ValueError)]:
            with self.subTest(path=bad):
                self.assertRaises(error, vardel.to_png, bad, self.path("x.png"))
                self.assertRaises(error, vardel.to_png, self.path("good.heic"), bad)
                self.assertEqual(vardel.last_error(), "")


class Threads(BindingTest):
    """Many threads at once: every result and every message is its own call's."""

    SIZES = [(16 + 4 * i, 8 + 2 * i) for i in range(6)]

    @classmethod
    def setUpClass(cls) -> None:
        super().setUpClass()
        for i, (w, h) in enumerate(cls.SIZES):
            fx.write_heic(cls.path(f"s{i}.heic"), w, h, seed=i)

    def work(self, n: int):
        """Task n: a good file of its own size, or a missing file of its own name."""
        i = n % len(self.SIZES)
        if n % 3 == 2:
            missing = self.path(f"missing{n}.heic")
            try:
                vardel.to_png(missing, self.path(f"never{n}.png"))
            except vardel.VardelError as err:
                return ("error", err.message.startswith(READ_FAILURE.format(missing)), err.function)
            return ("no error",)
        out = self.path(f"t{n}.png" if n % 2 else f"t{n}.bmp")
        vardel.to_image(self.path(f"s{i}.heic"), out)
        return ("ok", fx.image_kind(out)[1:] == self.SIZES[i])

    def test_several_threads_converting_at_once(self) -> None:
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            results = list(pool.map(self.work, range(96)))
        for n, result in enumerate(results):
            expected = ("error", True, "vardel_to_png") if n % 3 == 2 else ("ok", True)
            self.assertEqual(result, expected, f"task {n}")


if __name__ == "__main__":
    unittest.main()
