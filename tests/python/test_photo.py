"""test_photo.py: convert() and encode(): the photo calls, their options and their per-thread messages."""

from __future__ import annotations

import re
import threading
import unittest

import fixtures as fx
import vardel
from bindingtest import BindingTest


class Photo(BindingTest):
    def assertPhotoFails(self, call, function: str, pattern: str) -> None:  # noqa: N802
        """Like assertFails, but the process-wide message stays as it was."""
        before = vardel.last_error()
        with self.assertRaises(vardel.VardelError) as caught:
            call()
        self.assertEqual(caught.exception.function, function)
        self.assertRegex(caught.exception.message, "^" + pattern + "$")
        self.assertEqual(vardel.last_error(), before)

    @classmethod
    def setUpClass(cls) -> None:
        super().setUpClass()
        fx.write_bytes(cls.path("source.png"), fx.png_bytes(50, 40, 3))
        vardel.from_image(cls.path("source.png"), cls.path("in.heic"))

    def test_convert_formats(self) -> None:
        cases = [("out.jpg", None, b"\xff\xd8"), ("out.png", None, b"\x89PNG"), ("out.bmp", None, b"BM"),
                 ("out.bin", "png", b"\x89PNG"), ("out.png", "jpeg", b"\xff\xd8")]
        for name, fmt, magic in cases:
            with self.subTest(name=name, format=fmt):
                out = self.path(name)
                self.assertIsNone(vardel.convert(self.path("in.heic"), out, format=fmt, quality=80,
                                                 strip=True, depth=8))
                with open(out, "rb") as f:
                    self.assertEqual(f.read(len(magic)), magic)

    def test_encode(self) -> None:
        out = self.path("encoded.heic")
        self.assertIsNone(vardel.encode(self.path("source.png"), out, quality=60, thumbnail=False))
        self.assertEqual(vardel.info(out)["width"], 50)
        self.assertIs(vardel.info(out)["has_thumbnail"], False)

    def test_failures_carry_the_thread_message(self) -> None:
        odd = self.path("out.tiff")
        self.assertPhotoFails(lambda: vardel.convert(self.path("in.heic"), odd), "vardel_convert",
                         re.escape(f"Unknown output format for '{odd}' (use .jpg, .jpeg, .png or .bmp, "
                                   "or name the format)"))
        missing = self.path("missing.png")
        self.assertPhotoFails(lambda: vardel.encode(missing, self.path("x.heic")), "vardel_encode",
                         re.escape(f"Failed loading source image '{missing}': can't fopen"))
        self.assertRaises(ValueError, vardel.convert, self.path("in.heic"), self.path("x.png"), format="gif")
        self.assertRaises(ValueError, vardel.convert, self.path("in.heic"), self.path("x.png"), depth=12)

    def test_threads_see_their_own_messages(self) -> None:
        errors = {}

        def work(i: int) -> None:
            missing = self.path(f"missing{i}.heic")
            try:
                vardel.convert(missing, self.path(f"x{i}.png"))
            except vardel.VardelError as err:
                errors[i] = err.message
        threads = [threading.Thread(target=work, args=(i,)) for i in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for i in range(6):
            self.assertTrue(errors[i].startswith(f"Failed to read HEIC file '{self.path(f'missing{i}.heic')}'"),
                            errors[i])


if __name__ == "__main__":
    unittest.main()
