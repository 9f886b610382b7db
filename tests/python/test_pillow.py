# SPDX-License-Identifier: MIT
"""test_pillow.py: vardel.pillow: Image.open() of HEIC files against convert()'s PNG of the
same image, the metadata in info[], frames, and Image.save() through encode()."""

from __future__ import annotations

import glob
import io
import os
import unittest
import warnings

import fixtures as fx
import vardel
from bindingtest import BindingTest

try:
    from PIL import Image, ImageOps

    import vardel.pillow

    vardel.pillow.register()
except ImportError as err:  # Debian's python3-pil not installed for this interpreter
    raise unittest.SkipTest(f"Pillow is not importable ({err}): install python3-pil") from None


def corpus_dir() -> str:
    given = os.environ.get("VARDEL_CORPUS")
    return given or os.path.join(os.environ.get("VARDEL_SOURCE", "."), "..", "shared", "corpus")


def png_of(data: bytes, index: int = 0) -> Image.Image:
    """What Pillow reads from convert()'s PNG of the image."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", vardel.VardelWarning)
        png = vardel.convert(data, format="png", index=index)
    image = Image.open(io.BytesIO(png))
    image.load()
    return image


def exif_with_orientation(orientation: int) -> bytes:
    return fx.tiff_ifd0({0x010F: "Pillow", 0x0112: orientation})


class PillowOpen(BindingTest):
    @classmethod
    def setUpClass(cls) -> None:
        super().setUpClass()
        fx.write_heic(cls.path("plain.heic"), 67, 41)
        fx.write_heic(cls.path("alpha.heic"), 30, 20, alpha=True)
        fx.write_heic(cls.path("meta.heic"), 40, 30, exif=exif_with_orientation(6),
                      xmp="<x:xmpmeta xmlns:x='adobe:ns:meta/'/>")
        fx.write_heic(cls.path("three.heic"), 48, 32, images=3)

    def assertSamePixels(self, got: Image.Image, want: Image.Image) -> None:  # noqa: N802
        self.assertEqual((got.mode, got.size), (want.mode, want.size))
        self.assertTrue(got.tobytes() == want.tobytes(), "pixels differ from the PNG's")

    def test_pixels_and_modes_are_the_pngs(self) -> None:
        for name, mode in [("plain.heic", "RGB"), ("alpha.heic", "RGBA")]:
            with self.subTest(name):
                data = fx.read_bytes(self.path(name))
                # From a path and from a file object alike.
                for source in (self.path(name), io.BytesIO(data)):
                    with Image.open(source) as image:
                        self.assertEqual(image.format, "HEIF")
                        self.assertEqual(image.mode, mode)
                        self.assertSamePixels(image, png_of(data))

    def test_metadata_in_info_agrees_with_the_pixels(self) -> None:
        with Image.open(self.path("meta.heic")) as image:
            self.assertTrue(image.info["exif"].startswith(b"Exif\x00\x00MM\x00*")
                            or image.info["exif"].startswith(b"Exif\x00\x00II*\x00"))
            self.assertEqual(image.getexif()[0x010F], "Pillow")
            # The decode has turned the pixels: the EXIF says so, and
            # exif_transpose() turns nothing a second time.
            self.assertEqual(image.getexif()[0x0112], 1)
            self.assertIn(b"xmpmeta", image.info["xmp"])
            self.assertEqual(image.info["bit_depth"], 8)
            self.assertNotIn("icc_profile", image.info)
            turned = ImageOps.exif_transpose(image)
            self.assertEqual(turned.size, image.size)
            self.assertTrue(turned.tobytes() == image.tobytes())
        with Image.open(self.path("plain.heic")) as image:
            self.assertNotIn("exif", image.info)
            self.assertNotIn("xmp", image.info)

    def test_frames_are_the_top_level_images(self) -> None:
        data = fx.read_bytes(self.path("three.heic"))
        with Image.open(self.path("three.heic")) as image:
            self.assertEqual(image.n_frames, 3)
            self.assertEqual(image.tell(), 0)  # the primary
            frames = []
            for k in (2, 0, 1, 1):
                image.seek(k)
                self.assertEqual(image.tell(), k)
                self.assertSamePixels(image, png_of(data, index=k + 1))
                frames.append(image.tobytes())
            self.assertNotEqual(frames[0], frames[1])
            with self.assertRaises(EOFError):
                image.seek(3)

    def test_files_that_are_not_heif_are_left_to_pillow(self) -> None:
        cases = [("notes.txt", b"plain text, not an image at all"),
                 ("cut.heic", fx.read_bytes(self.path("plain.heic"))[:60])]
        for name, data in cases:
            with self.subTest(name):
                with self.assertRaises(Image.UnidentifiedImageError):
                    Image.open(io.BytesIO(data))
        # Pillow's own formats still open as themselves.
        with Image.open(io.BytesIO(fx.png_bytes(8, 6))) as image:
            self.assertEqual(image.format, "PNG")

    def test_every_corpus_file_opens_as_its_png(self) -> None:
        files = sorted(glob.glob(os.path.join(corpus_dir(), "heic", "*.hei[cf]")))
        if not files:
            self.skipTest(f"the corpus is not present at {corpus_dir()}")
        for path in files:
            with self.subTest(os.path.basename(path)):
                data = fx.read_bytes(path)
                with Image.open(path) as image:
                    self.assertSamePixels(image, png_of(data))
                    facts = vardel.info_all(data)
                    primary = any(facts_image["primary"] for facts_image in facts["images"])
                    self.assertEqual(image.n_frames, len(facts["images"]) + (0 if primary else 1))
                    blocks = vardel.metadata(data)
                    self.assertEqual(image.info.get("icc_profile"), blocks["icc_profile"])
                    if blocks["exif"]:
                        self.assertEqual(image.getexif().get(0x0112, 1), 1)


class PillowSave(BindingTest):
    @classmethod
    def setUpClass(cls) -> None:
        super().setUpClass()
        fx.write_heic(cls.path("meta.heic"), 40, 30, exif=exif_with_orientation(1),
                      xmp="<x:xmpmeta xmlns:x='adobe:ns:meta/'/>")

    def test_round_trip_keeps_exif_xmp_and_icc(self) -> None:
        icc_source = os.path.join(corpus_dir(), "heic", "pug.heic")
        sources = [self.path("meta.heic")]
        if os.path.exists(icc_source):
            sources.append(icc_source)
        for source in sources:
            with self.subTest(os.path.basename(source)):
                with Image.open(source) as image:
                    if image.width > 1000:
                        image = image.resize((image.width // 8, image.height // 8))
                        with Image.open(source) as first:
                            image.info = first.info
                    out = self.path("copy.heic")
                    image.save(out)
                    self.assertTrue(vardel.is_heic(out))
                    with Image.open(out) as again:
                        for key in ("exif", "icc_profile", "xmp"):
                            self.assertEqual(again.info.get(key), image.info.get(key), key)
                        self.assertEqual(again.size, image.size)

    def test_save_options(self) -> None:
        picture = Image.open(io.BytesIO(fx.png_bytes(64, 48))).convert("RGB")
        sizes = {}
        for quality in (10, 95):
            out = io.BytesIO()
            picture.save(out, format="HEIF", quality=quality)
            sizes[quality] = len(out.getvalue())
        self.assertLess(sizes[10], sizes[95])
        # Blocks given to save() win over the image's own; a JPEG's
        # orientation becomes the file's rotation, so the picture reopens
        # upright (turned) with Orientation 1.
        out = self.path("turned.heic")
        picture.save(out, exif=b"Exif\x00\x00" + exif_with_orientation(6), icc_profile=None)
        with Image.open(out) as again:
            self.assertEqual(again.size, (48, 64))
            self.assertEqual(again.getexif()[0x0112], 1)
            self.assertEqual(again.getexif()[0x010F], "Pillow")
            self.assertNotIn("icc_profile", again.info)

    def test_modes_are_converted_before_the_encode(self) -> None:
        base = Image.open(io.BytesIO(fx.png_bytes(32, 24, 4))).convert("RGBA")
        cases = [("RGBA", "RGBA"), ("LA", "RGBA"), ("L", "RGB"), ("P", "RGB"), ("CMYK", "RGB"),
                 ("1", "RGB")]
        for mode, opened in cases:
            with self.subTest(mode):
                out = io.BytesIO()
                base.convert(mode).save(out, format="HEIF")
                with Image.open(io.BytesIO(out.getvalue())) as again:
                    self.assertEqual((again.mode, again.size), (opened, (32, 24)))


if __name__ == "__main__":
    unittest.main()
