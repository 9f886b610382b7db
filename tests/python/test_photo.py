# SPDX-License-Identifier: MIT
"""test_photo.py: convert() and encode(): the photo calls, their options and their per-thread messages."""

from __future__ import annotations

import os
import pickle
import re
import stat
import subprocess
import sys
import threading
import unittest
import warnings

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
                                                 strip=True, depth=8, overwrite=True))
                with open(out, "rb") as f:
                    self.assertEqual(f.read(len(magic)), magic)

    def test_png_level(self) -> None:
        default = vardel.convert(self.path("in.heic"), format="png")
        path = self.path("level.png")
        fx.write_bytes(path, default)
        flags, rows = fx.png_level_and_rows(path)
        self.assertEqual(flags, 0x9C)
        for level, want in [(None, 0x9C), (6, 0x9C), (1, 0x01), (9, 0xDA)]:
            with self.subTest(level=level):
                vardel.convert(self.path("in.heic"), path, png_level=level, overwrite=True)
                self.assertEqual(fx.png_level_and_rows(path), (want, rows))
        for bad in (0, 10, -1, True, "6", 6.0):
            with self.subTest(bad=bad):
                self.assertRaises(ValueError, vardel.convert, self.path("in.heic"), format="png",
                                  png_level=bad)

    def test_encode(self) -> None:
        out = self.path("encoded.heic")
        self.assertIsNone(vardel.encode(self.path("source.png"), out, quality=60, thumbnail=False))
        self.assertEqual(vardel.info(out)["width"], 50)
        self.assertIs(vardel.info(out)["has_thumbnail"], False)

    def test_encode_keeps_depth_and_grey(self) -> None:
        grey_alpha, deep = fx.png_bytes(64, 64, 2), fx.png_bytes(64, 64, 4, bits=16)
        # source, depth, hvcC chroma_format_idc (0: monochrome) and bits, alpha
        cases = [(grey_alpha, None, (0, 8), True), (grey_alpha, 10, (0, 10), True),
                 (deep, None, (1, 10), True), (deep, 12, (1, 12), True), (deep, 8, (1, 8), True)]
        for source, depth, form, alpha in cases:
            with self.subTest(channels=source[25], depth=depth):
                heif = vardel.encode(source, depth=depth)
                self.assertEqual(fx.hevc_form(heif), form)
                out = self.path("depth.heic")
                fx.write_bytes(out, heif)
                self.assertEqual((vardel.info(out)["bit_depth"], vardel.info(out)["has_alpha"]),
                                 (form[1], alpha))
                fx.write_bytes(self.path("depth.png"), source)
                vardel.encode(self.path("depth.png"), out, depth=depth, overwrite=True)
                self.assertEqual(fx.hevc_form(fx.read_bytes(out)), form)
        for depth in [0, 9, 16, True, "10"]:
            with self.subTest(depth=depth):
                self.assertRaises(ValueError, vardel.encode, deep, depth=depth)

    def test_strip_levels(self) -> None:
        block = fx.tiff_block({271: "Acme"}, {0x9003: "2024:06:01 12:30:45"},
                              {0x0001: "S", 0x0002: [(33, 1), (52, 1), (0, 1)]})
        placed = self.path("placed.heic")
        fx.write_heic(placed, 32, 24, exif=block)
        kept = {"Make": "Acme", "DateTimeOriginal": "2024:06:01 12:30:45"}
        for strip, fields in [(False, dict(kept, GPSLatitudeRef="S", GPSLatitude=-33.8666666666667)),
                              ("location", kept), (True, {}), ("metadata", {}), ("all", {})]:
            with self.subTest(strip=strip):
                out = self.path("stripped.jpg")
                vardel.convert(placed, out, strip=strip, overwrite=True)
                self.assertEqual(vardel.exif_all(out), fields)
                back = vardel.encode(out, strip=strip)
                self.assertTrue(back.startswith(b"\0\0\0"))
        self.assertRaises(ValueError, vardel.convert, placed, self.path("x.jpg"), strip="gps")

    def test_every_image_and_plane(self) -> None:
        three, planes = self.path("three.heic"), self.path("planes.heic")
        fx.write_heic(three, 40, 30, images=3)
        fx.write_heic(planes, 40, 30, planes=["urn:mpeg:hevc:2015:auxid:2:64x64:8"])
        report = vardel.info_all(three)
        self.assertEqual({k: report[k] for k in vardel.info(three)}, vardel.info(three))
        self.assertEqual([(i["index"], i["primary"], i["width"]) for i in report["images"]],
                         [(1, True, 40), (2, False, 32), (3, False, 32)])
        self.assertEqual(vardel.info_all(planes)["images"][0]["depth_images"],
                         [{"type": "urn:mpeg:hevc:2015:auxid:2", "width": 64, "height": 64,
                           "bit_depth": 8}])
        third = vardel.convert(three, format="png", index=3)
        fx.write_bytes(self.path("third.png"), third)
        self.assertEqual(fx.image_kind(self.path("third.png")), ("png", 32, 32))
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            vardel.convert(planes, self.path("p.jpg"), aux=True)
        self.assertEqual(fx.image_kind(self.path("p.depth.png")), ("png", 64, 64))
        self.assertRaises(ValueError, vardel.convert, three, format="png", index=-1)
        self.assertRaises(ValueError, vardel.convert, planes, format="png", aux=True)
        self.assertPhotoFails(lambda: vardel.convert(three, self.path("x.png"), index=4),
                              "vardel_convert", re.escape(f"Failed choosing image 4 of '{three}': "
                                                          "the file holds 3 images"))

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

    def test_what_is_left_out_is_a_warning(self) -> None:
        noisy = self.path("noise.heic")
        fx.testkit_make("heic", noisy, "--icc-noise", "4000")
        said = "the colour profile is not a valid ICC profile and was left out"
        with open(noisy, "rb") as f:
            data = f.read()
        calls = [("path", lambda: vardel.convert(noisy, self.path("noise.jpg"))),
                 ("memory", lambda: vardel.convert(data, format="png"))]
        for name, call in calls:
            with self.subTest(name):
                with warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always")
                    call()
                self.assertEqual([(w.category, str(w.message)) for w in caught],
                                 [(vardel.VardelWarning, said)])
        # A call that leaves nothing out says nothing, also right after one that did.
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            vardel.convert(self.path("in.heic"), self.path("clean.jpg"))

    def test_a_memory_cap_is_an_error_not_a_crash(self) -> None:
        big = self.path("grid-200mp.heic")
        fx.testkit_make("grid", big, "--size", "14336x14336", "--tile", "1024x1024")
        # A child with 300 MB of address space beyond what it holds: the
        # whole decode of the thirteen exports needs several times that; the
        # photo family's, tile by tile, fits.
        script = (
            "import resource, sys, vardel\n"
            "with open('/proc/self/statm') as f:\n"
            "    held = int(f.read().split()[0]) * resource.getpagesize()\n"
            "cap = held + (300 << 20)\n"
            "resource.setrlimit(resource.RLIMIT_AS, (cap, cap))\n"
            "for call in (lambda: vardel.to_jpg(sys.argv[1], sys.argv[3]),\n"
            "             lambda: vardel.convert(sys.argv[1], sys.argv[2])):\n"
            "    try:\n"
            "        call()\n"
            "        print('converted')\n"
            "    except vardel.VardelError as err:\n"
            "        print(err.message)\n")
        child = subprocess.run([sys.executable, "-c", script, big, self.path("big.jpg"),
                                self.path("whole.jpg")],
                               capture_output=True, timeout=300, text=True)
        self.assertEqual(child.returncode, 0, child.stderr)
        self.assertEqual(child.stdout,
                         "Failed to decode HEIC image: Out of memory decoding image\nconverted\n")
        self.assertFalse(os.path.exists(self.path("whole.jpg")))
        self.assertTrue(os.path.exists(self.path("big.jpg")))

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

    def test_output_modes_follow_the_source(self) -> None:
        # The path forms narrow to the source's bits; bytes have none, and
        # their output gets the usual ones, not a temporary's 0600.
        private = self.path("private.heic")
        fx.write_bytes(private, fx.read_bytes(self.path("in.heic")))
        os.chmod(private, 0o600)
        old = os.umask(0o022)
        try:
            vardel.convert(private, self.path("private.jpg"))
            vardel.convert(fx.read_bytes(private), self.path("from-bytes.jpg"))
            vardel.encode(fx.read_bytes(self.path("source.png")), self.path("from-bytes.heic"))
        finally:
            os.umask(old)
        modes = {n: os.stat(self.path(n)).st_mode & 0o777
                 for n in ["private.jpg", "from-bytes.jpg", "from-bytes.heic"]}
        self.assertEqual(modes, {"private.jpg": 0o600, "from-bytes.jpg": 0o644, "from-bytes.heic": 0o644})

    def test_sources_and_special_files_are_never_written_over(self) -> None:
        heic = self.path("IMG_0002.jpg")  # a HEIC under a JPEG name, as phones export them
        fx.write_bytes(heic, fx.read_bytes(self.path("in.heic")))
        other = self.path("other.jpg")
        fx.write_bytes(other, fx.read_bytes(self.path("in.heic")))
        fifo = self.path("fifo.jpg")
        if not os.path.exists(fifo):
            os.mkfifo(fifo)
        data = fx.read_bytes(heic)
        self_msg = "it is the input file itself"
        heif_msg = r"it is a HEIF file, which is not replaced \(see VARDEL_REPLACE_HEIF\)"
        special_msg = r"it is not a regular file \(see VARDEL_WRITE_SPECIAL\)"
        cases = [
            ("path onto itself", lambda: vardel.convert(heic, heic, format="jpg"), heic, self_msg),
            ("path over a photo", lambda: vardel.convert(heic, other, format="jpg"), other, heif_msg),
            ("path into a pipe", lambda: vardel.convert(heic, fifo, format="jpg"), fifo, special_msg),
            ("bytes over a photo", lambda: vardel.convert(data, other, format="jpg"), other, heif_msg),
            ("bytes into a pipe", lambda: vardel.convert(data, fifo, format="jpg"), fifo, special_msg),
            ("encode into a pipe", lambda: vardel.encode(fx.read_bytes(self.path("source.png")), fifo),
             fifo, special_msg),
        ]
        for name, call, out, reason in cases:
            with self.subTest(name):
                function = "vardel_encode" if name.startswith("encode") else "vardel_convert"
                disk = " to disk" if function == "vardel_encode" else ""
                self.assertPhotoFails(call, function, f".*'{re.escape(out)}'{disk}: {reason}")
        self.assertEqual(fx.read_bytes(heic), data)
        self.assertEqual(fx.read_bytes(other), data)
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))

    def test_existing_outputs_are_kept_unless_overwrite(self) -> None:
        heic = fx.read_bytes(self.path("in.heic"))
        png = fx.read_bytes(self.path("source.png"))
        cases = [
            ("convert, path", lambda dst, **kw: vardel.convert(self.path("in.heic"), dst, **kw),
             "kept.jpg", "vardel_convert", "JPEG output file '{0}'"),
            ("convert, bytes", lambda dst, **kw: vardel.convert(heic, dst, **kw),
             "kept-bytes.png", "vardel_convert", "PNG output file '{0}'"),
            ("encode, path", lambda dst, **kw: vardel.encode(self.path("source.png"), dst, **kw),
             "kept.heic", "vardel_encode", "HEIF file '{0}' to disk"),
            ("encode, bytes", lambda dst, **kw: vardel.encode(png, dst, **kw),
             "kept-bytes.heic", "vardel_encode", "HEIF file '{0}' to disk"),
        ]
        for name, call, out, function, what in cases:
            with self.subTest(name):
                dst = self.path(out)
                fx.write_bytes(dst, b"older")
                with self.assertRaises(FileExistsError) as caught:
                    call(dst)
                error = caught.exception
                self.assertIsInstance(error, vardel.VardelFileExistsError)
                self.assertEqual((error.function, error.errno, error.filename), (function, 17, dst))
                self.assertEqual(str(error), f"Failed writing {what.format(dst)}: File exists")
                self.assertEqual(fx.read_bytes(dst), b"older")
                self.assertIsNone(call(dst, overwrite=True))
                self.assertNotEqual(fx.read_bytes(dst), b"older")
                # A new name is written either way.
                fresh = self.path("fresh-" + out)
                self.assertIsNone(call(fresh))
                self.assertEqual(fx.read_bytes(fresh), fx.read_bytes(dst))
        self.assertEqual([n for n in os.listdir(self.tmp) if n.endswith(".tmp")], [])

    def test_overwrite_never_reaches_the_input_or_a_photo(self) -> None:
        photo = self.path("photo.jpg")  # a HEIC under a JPEG name
        fx.write_bytes(photo, fx.read_bytes(self.path("in.heic")))
        heif = fx.read_bytes(photo)
        cases = [
            ("its own input", lambda: vardel.convert(photo, photo, overwrite=True),
             "it is the input file itself"),
            ("a photo, from a path", lambda: vardel.convert(self.path("in.heic"), photo, overwrite=True),
             r"it is a HEIF file, which is not replaced \(see VARDEL_REPLACE_HEIF\)"),
            ("a photo, from bytes", lambda: vardel.convert(heif, photo, overwrite=True),
             r"it is a HEIF file, which is not replaced \(see VARDEL_REPLACE_HEIF\)"),
            ("encode onto its input", lambda: vardel.encode(photo, photo, overwrite=True),
             "it is the input file itself"),
        ]
        for name, call, reason in cases:
            with self.subTest(name):
                with self.assertRaises(vardel.VardelFileExistsError) as caught:
                    call()
                self.assertRegex(caught.exception.message, f"'{re.escape(photo)}'.*: {reason}$")
                self.assertEqual(fx.read_bytes(photo), heif)
        # A HEIF file is what encode writes: overwrite replaces one.
        self.assertIsNone(vardel.encode(self.path("source.png"), photo, quality=40, overwrite=True))
        self.assertNotEqual(fx.read_bytes(photo), heif)
        self.assertEqual(vardel.info(photo)["width"], 50)

    def test_output_modes_are_those_of_a_new_file(self) -> None:
        heic = fx.read_bytes(self.path("in.heic"))
        png = fx.read_bytes(self.path("source.png"))
        for umask in (0o022, 0o027, 0o077):
            old = os.umask(umask)
            try:
                outs = {"path.jpg": lambda d: vardel.convert(self.path("in.heic"), d),
                        "bytes.jpg": lambda d: vardel.convert(heic, d),
                        "path.heic": lambda d: vardel.encode(self.path("source.png"), d),
                        "bytes.heic": lambda d: vardel.encode(png, d)}
                for name, call in outs.items():
                    dst = self.path(f"mode-{umask:o}-{name}")
                    call(dst)
                    with self.subTest(umask=oct(umask), output=name):
                        self.assertEqual(os.stat(dst).st_mode & 0o777, 0o666 & ~umask)
            finally:
                os.umask(old)

    def test_errors_are_the_os_errors_of_their_cause(self) -> None:
        missing = self.path("missing.heic")
        locked = self.path("locked.heic")
        fx.write_bytes(locked, fx.read_bytes(self.path("in.heic")))
        os.chmod(locked, 0)
        readable_anyway = os.access(locked, os.R_OK)  # root reads it all the same
        shut = self.path("shut")
        os.makedirs(shut, exist_ok=True)
        os.chmod(shut, 0o500)
        writable_anyway = os.access(shut, os.W_OK)
        nowhere = self.path("no-folder/out.jpg")
        cases = [
            ("convert from a missing file", lambda: vardel.convert(missing, self.path("m.jpg")),
             FileNotFoundError, missing),
            ("bytes of a missing file", lambda: vardel.convert(missing, format="jpg"),
             FileNotFoundError, missing),
            ("encode from a missing file", lambda: vardel.encode(self.path("missing.png"), self.path("m.heic")),
             FileNotFoundError, self.path("missing.png")),
            ("into a missing folder", lambda: vardel.convert(self.path("in.heic"), nowhere),
             FileNotFoundError, nowhere),
            ("bytes into a missing folder", lambda: vardel.convert(fx.read_bytes(self.path("in.heic")), nowhere),
             FileNotFoundError, nowhere),
            ("to_png from a missing file", lambda: vardel.to_png(missing, self.path("m.png")),
             FileNotFoundError, missing),
            ("thumbnail of a missing file", lambda: vardel.thumbnail(missing, self.path("t.png")),
             FileNotFoundError, missing),
            ("info of a missing file", lambda: vardel.info(missing), FileNotFoundError, missing),
            ("exif of a missing file", lambda: vardel.exif(missing), FileNotFoundError, missing),
            ("exif_all of a missing file", lambda: vardel.exif_all(missing), FileNotFoundError, missing),
            ("batch of a missing folder", lambda: vardel.batch(self.path("no-folder"), self.tmp),
             FileNotFoundError, self.path("no-folder")),
            ("bytes that are no photo", lambda: vardel.convert(b"\0" * 64, format="jpg"), ValueError, None),
            ("bytes that are no image", lambda: vardel.encode(b"\0" * 64), ValueError, None),
            ("a name of no format", lambda: vardel.convert(self.path("in.heic"), self.path("x.tiff")),
             ValueError, None),
        ]
        if not readable_anyway:
            cases.append(("convert from an unreadable file",
                          lambda: vardel.convert(locked, self.path("l.jpg")), PermissionError, locked))
            cases.append(("info of an unreadable file", lambda: vardel.info(locked), PermissionError, locked))
        if not writable_anyway:
            cases.append(("into a folder it may not write",
                          lambda: vardel.convert(self.path("in.heic"), os.path.join(shut, "x.jpg")),
                          PermissionError, os.path.join(shut, "x.jpg")))
        for name, call, cls, filename in cases:
            with self.subTest(name):
                with self.assertRaises(cls) as caught:
                    call()
                error = caught.exception
                self.assertIsInstance(error, vardel.VardelError)
                self.assertEqual(str(error), error.message)
                if filename is not None:
                    self.assertEqual(error.filename, filename)
                    self.assertEqual(error.strerror, os.strerror(error.errno))
                # Raised in a worker process, it arrives as it left.
                back = pickle.loads(pickle.dumps(error))
                self.assertEqual((type(back), str(back), back.function), (type(error), str(error), error.function))
                self.assertEqual(getattr(back, "errno", None), getattr(error, "errno", None))
        # A failure of no such cause stays a plain VardelError.
        with self.assertRaises(vardel.VardelError) as caught:
            vardel.convert(self.path("folder"), self.path("d.jpg"))
        self.assertNotIsInstance(caught.exception, (OSError, ValueError))
        os.chmod(shut, 0o700)

    def test_quality_outside_1_to_100_is_refused(self) -> None:
        for quality in (0, -5, 101, 500, 10**30):
            for name, call in [("convert", lambda: vardel.convert(self.path("in.heic"), format="jpg",
                                                                 quality=quality)),
                               ("encode", lambda: vardel.encode(self.path("source.png"), quality=quality)),
                               ("batch", lambda: vardel.batch(self.tmp, self.path("folder"), quality=quality))]:
                with self.subTest(name, quality=quality):
                    self.assertRaisesRegex(ValueError, f"^quality must be 1 to 100, not {quality}$", call)
        self.assertTrue(vardel.convert(self.path("in.heic"), format="jpg", quality=100).startswith(b"\xff\xd8"))
        self.assertTrue(vardel.convert(self.path("in.heic"), format="jpg", quality=1).startswith(b"\xff\xd8"))


if __name__ == "__main__":
    unittest.main()
