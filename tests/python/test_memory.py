# SPDX-License-Identifier: MIT
"""test_memory.py: convert() and encode() with bytes in and bytes out, and from many threads at once."""

from __future__ import annotations

import ctypes
import os
import unittest
from concurrent.futures import ThreadPoolExecutor

import fixtures as fx
import vardel
from bindingtest import BindingTest


class Memory(BindingTest):
    @classmethod
    def setUpClass(cls) -> None:
        super().setUpClass()
        cls.sources = []
        for i in range(8):
            png = fx.png_bytes(60 + 4 * i, 40 + 2 * i, 3, seed=i)
            fx.write_bytes(cls.path(f"s{i}.png"), png)
            vardel.encode(cls.path(f"s{i}.png"), cls.path(f"s{i}.heic"))
            cls.sources.append(png)

    def test_bytes_in_and_out_match_the_path_form(self) -> None:
        heic = fx.read_bytes(self.path("s0.heic"))
        for fmt, ext in (("jpg", ".jpg"), ("png", ".png"), ("bmp", ".bmp")):
            with self.subTest(fmt):
                vardel.convert(self.path("s0.heic"), self.path("ref" + ext))
                want = fx.read_bytes(self.path("ref" + ext))
                for src in (heic, bytearray(heic), memoryview(heic), memoryview(bytearray(heic)),
                            self.path("s0.heic")):
                    self.assertEqual(vardel.convert(src, format=fmt), want, type(src))
                # Bytes in, a file out: the output appears at dst, with nothing else beside it.
                out = self.path("from-bytes" + ext)
                self.assertIsNone(vardel.convert(heic, out))
                self.assertEqual(fx.read_bytes(out), want)
        vardel.encode(self.path("s1.png"), self.path("ref1.heic"))
        want = fx.read_bytes(self.path("ref1.heic"))
        self.assertEqual(vardel.encode(self.sources[1]), want)
        self.assertEqual(vardel.encode(self.path("s1.png")), want)
        self.assertEqual(vardel.encode(memoryview(self.sources[1])), want)
        self.assertEqual([n for n in os.listdir(self.tmp) if n.endswith(".tmp")], [])

    def test_failures_raise_with_the_librarys_message(self) -> None:
        with self.assertRaises(ValueError):
            vardel.convert(b"....", format=None)
        cases = [
            (lambda: vardel.convert(b"", format="png"), "vardel_convert_memory",
             "Failed to read HEIC data: the input is empty"),
            (lambda: vardel.convert(b"\x00" * 100, format="png"), "vardel_convert_memory",
             "Failed to read HEIC data: .+"),
            (lambda: vardel.encode(b"not an image"), "vardel_encode_memory",
             "Failed loading source image: .+"),
            (lambda: vardel.encode(bytearray()), "vardel_encode_memory",
             "Failed loading source image: the input is empty"),
        ]
        for call, function, pattern in cases:
            with self.subTest(pattern):
                with self.assertRaises(vardel.VardelError) as caught:
                    call()
                self.assertEqual(caught.exception.function, function)
                self.assertRegex(caught.exception.message, "^" + pattern + "$")

    def test_a_failing_collector_fails_the_call_without_raising_into_c(self) -> None:
        # ctypes.string_at made to raise inside the callback: the call fails
        # with the library's message instead of an exception crossing C.
        real = ctypes.string_at

        def broken(*args):  # type: ignore[no-untyped-def]
            raise MemoryError("no room")
        ctypes.string_at = broken
        try:
            with self.assertRaises(vardel.VardelError) as caught:
                vardel.convert(fx.read_bytes(self.path("s2.heic")), format="png")
        finally:
            ctypes.string_at = real
        self.assertEqual(caught.exception.message, "Failed writing PNG output: the write callback refused it")

    def test_eight_threads_at_once_give_the_serial_bytes(self) -> None:
        heics = [fx.read_bytes(self.path(f"s{i}.heic")) for i in range(8)]
        serial_jpeg = [vardel.convert(h, format="jpg") for h in heics]
        serial_heif = [vardel.encode(s) for s in self.sources]

        def work(i: int):  # type: ignore[no-untyped-def]
            jpeg = vardel.convert(heics[i], format="jpg")
            heif = vardel.encode(self.sources[i])
            try:
                vardel.convert(heics[i][: 50 + i], format="png")
                failure = ""
            except vardel.VardelError as err:
                failure = err.message
            return jpeg, heif, failure

        with ThreadPoolExecutor(max_workers=8) as pool:
            results = list(pool.map(work, range(8)))
        for i, (jpeg, heif, failure) in enumerate(results):
            with self.subTest(i):
                self.assertEqual(jpeg, serial_jpeg[i])
                self.assertEqual(heif, serial_heif[i])
                self.assertTrue(failure.startswith("Failed to read HEIC data: "), failure)


if __name__ == "__main__":
    unittest.main()
