# SPDX-License-Identifier: MIT
"""HEIC/HEIF files in Pillow, through vardel's decode and encode.

    import vardel.pillow
    from PIL import Image

    vardel.pillow.register()
    with Image.open("photo.heic") as im:
        im.save("copy.heic", quality=90)

After register(), Image.open() reads HEIC/HEIF files (from a path or any
file object) and Image.save() writes them for names ending in .heic, .heif
or .hif, or with format="HEIF".

What an opened image holds:
- mode "RGB", or "RGBA" when the image has alpha.  A source of more than 8
  bits (10- or 12-bit) is decoded at 16 bits and given as the top 8 bits of
  each sample, the same pixels that Pillow reads from the 16-bit PNG that
  vardel.convert(..., format="png") writes (Pillow has no 16-bit colour
  mode; vardel.convert(..., format="raw") gives the 16-bit samples).
  info["bit_depth"] says the source's bits.
- Orientation: the pixels are upright.  A HEIF file states its rotation and
  mirror in the file itself (not in EXIF), and the decode applies them, so
  the picture comes out as a viewer shows it; info["exif"] then says
  Orientation 1 (and so does the XMP's tiff:Orientation), and
  ImageOps.exif_transpose() leaves the picture as it is rather than
  turning it a second time.
- info["exif"]: b"Exif\\0\\0" and the TIFF data, as Pillow's JPEG reader gives
  it; info["icc_profile"]: the profile as stored, or made from the file's
  colour description (none for sRGB-like or unspecified colour);
  info["xmp"]: the XMP packet as bytes.  Each key only when the image has
  the block.
- Frames: n_frames is the number of top-level images (a collection, a
  burst, a stereo pair), in file order; seek(k) picks the (k+1)th, and the
  image opens at the primary image, whose frame tell() gives.  A sequence's
  frames (a HEIF "video") are not decoded.

Image.save() encodes the image through vardel.encode() (HEVC, or AV1
where no HEVC encoder exists), one image: quality (1..100, default 85), exif
(bytes or Image.Exif), icc_profile and xmp, each by default the image's own
info[] entry, and thumbnail (default True).  An EXIF orientation of 2..8
becomes the file's rotation, as encode() does for a JPEG.  Modes other than
RGB, RGBA, L and LA are converted to RGB (RGBA when they carry
transparency) first.
"""

from __future__ import annotations

import io
import sys
import warnings
from typing import IO, Any, Dict, List, Optional, Tuple, Union

from PIL import Image, ImageFile, PngImagePlugin

import vardel

__all__ = ["HeifImageFile", "register"]

FORMAT = "HEIF"
EXTENSIONS = (".heic", ".heif", ".hif")
MIME = "image/heif"

# The brands that vardel.is_heic() takes as a HEIF still or sequence.
_BRANDS = (b"heic", b"heix", b"hevc", b"hevx", b"heim", b"heis", b"hevm", b"hevs", b"mif1",
           b"msf1")

_EXIF_HEADER = b"Exif\x00\x00"


def _accept(prefix: bytes) -> bool:
    """A HEIF file by its ftyp box: the major brand, or a compatible brand
    among the bytes Pillow shows."""
    if prefix[4:8] != b"ftyp":
        return False
    if prefix[8:12] in _BRANDS:
        return True
    return any(prefix[at:at + 4] in _BRANDS for at in range(16, len(prefix) - 3, 4))


def _raw_mode(mode: str, deep: bool) -> str:
    # The library hands 16-bit samples over in the machine's byte order.
    if not deep:
        return mode
    return mode + (";16L" if sys.byteorder == "little" else ";16B")


class _Decoder(ImageFile.PyDecoder):
    """Decodes one top-level image of the file's bytes through
    vardel.convert(format="raw") into the image's pixels."""

    _pulls_fd = True

    def decode(self, buffer: Any) -> Tuple[int, int]:
        data, index, deep = self.args
        assert self.im is not None
        width, height = self.im.size
        expected = width * height * len(self.mode) * (2 if deep else 1)
        pixels = _raw_pixels(data, index, expected)
        self.set_as_raw(pixels, _raw_mode(self.mode, deep))
        return -1, 0


def _raw_pixels(data: bytes, index: int, expected: int) -> bytes:
    """The raw rows of image 'index' (0: the primary), checked against the
    'expected' size."""
    with warnings.catch_warnings():
        # What raw rows leave out (depth maps, other images) is no news to a
        # Pillow user, who asked for pixels.
        warnings.simplefilter("ignore", vardel.VardelWarning)
        pixels = vardel.convert(data, format="raw", index=index)
    if len(pixels) != expected:
        raise OSError(f"decoded {len(pixels)} bytes, not the {expected} the image's size needs")
    return pixels


class HeifImageFile(ImageFile.ImageFile):
    """A HEIC/HEIF file opened through vardel."""

    format = FORMAT
    format_description = "HEIF image"

    def _open(self) -> None:
        assert self.fp is not None
        self.fp.seek(0)
        data = self.fp.read()
        try:
            report = vardel.info_all(data)
        except vardel.VardelError as err:
            # Pillow then tries its other readers and says it cannot
            # identify the file.
            raise SyntaxError(str(err)) from err
        images: List[Dict[str, Any]] = [
            image for image in report["images"] if image.get("readable", True)]
        if not any(image["primary"] for image in images):
            # A primary image that is no top-level image of its own (the
            # file's references say otherwise): frame 0, index 0.
            images.insert(0, {"index": 0, "primary": True, "width": report["width"],
                              "height": report["height"], "bit_depth": report["bit_depth"],
                              "has_alpha": report["has_alpha"]})
        self._vardel_data = data
        self._vardel_images = images
        self.n_frames = len(images)
        self.is_animated = False  # a collection's images, not an animation
        primary = next((k for k, image in enumerate(images) if image["primary"]), 0)
        self._vardel_frame = -1
        self._vardel_seek(primary)

    def _vardel_seek(self, frame: int) -> None:
        image = self._vardel_images[frame]
        mode = "RGBA" if image["has_alpha"] else "RGB"
        deep = int(image["bit_depth"]) > 8
        try:
            blocks = vardel.metadata(self._vardel_data, index=int(image["index"]))
        except vardel.VardelError as err:
            raise SyntaxError(str(err)) from err
        info: Dict[str, Any] = {"bit_depth": int(image["bit_depth"])}
        if blocks["exif"]:
            info["exif"] = _EXIF_HEADER + blocks["exif"]
        if blocks["icc_profile"]:
            info["icc_profile"] = blocks["icc_profile"]
        if blocks["xmp"]:
            info["xmp"] = blocks["xmp"]
        self.info = info
        self._set_mode(mode)
        self._size = (int(image["width"]), int(image["height"]))
        self.tile = [("vardel", (0, 0) + self._size, 0,
                      (self._vardel_data, int(image["index"]), deep))]
        # What getexif() read belonged to the image before.
        self._exif = None
        self._vardel_frame = frame

    def _set_mode(self, mode: str) -> None:
        # Pillow 10.1 made 'mode' a property over '_mode'.
        if isinstance(getattr(type(self), "mode", None), property):
            self._mode = mode
        else:
            self.mode = mode

    def seek(self, frame: int) -> None:
        if not self._seek_check(frame):
            return
        if self.fp is None:
            # The first load closed the file: nothing is left to close.
            self._exclusive_fp = False
        self._vardel_seek(frame)

    def tell(self) -> int:
        return self._vardel_frame

    # The decode reads the bytes kept at open, never the file: Pillow
    # drops the file after each load, and a later seek() loads again.
    def load_seek(self, pos: int) -> None:
        pass

    def load_read(self, size: int) -> bytes:
        return b""


def _block(value: Any) -> Optional[bytes]:
    if value is None:
        return None
    if isinstance(value, Image.Exif):
        return bytes(value.tobytes())
    if isinstance(value, str):
        return value.encode("utf-8")
    return bytes(value)


def _save(im: Image.Image, fp: IO[bytes], filename: Union[str, bytes]) -> None:
    options = im.encoderinfo
    exif = _block(options.get("exif", im.info.get("exif")))
    icc = _block(options.get("icc_profile", im.info.get("icc_profile")))
    xmp = _block(options.get("xmp", im.info.get("xmp")))
    quality = options.get("quality")
    thumbnail = bool(options.get("thumbnail", True))
    frame = im
    if frame.mode not in ("RGB", "RGBA", "L", "LA"):
        transparent = "transparency" in frame.info or frame.mode in ("PA", "RGBa", "La")
        frame = frame.convert("RGBA" if transparent or "A" in frame.mode else "RGB")
    # The pixels and blocks travel to the encoder as a PNG, level 1: the
    # library's encode reads EXIF (eXIf), XMP (iTXt) and ICC (iCCP) from it.
    text = PngImagePlugin.PngInfo()
    if xmp:
        text.add_itxt("XML:com.adobe.xmp", xmp.decode("utf-8", "replace"))
    png = io.BytesIO()
    # Named even when empty, so that the PNG takes none of the image's own.
    frame.save(png, "PNG", compress_level=1, pnginfo=text, exif=exif or b"", icc_profile=icc)
    fp.write(vardel.encode(png.getvalue(), quality=quality, thumbnail=thumbnail))


def register() -> None:
    """Lets Image.open() read HEIC/HEIF files and Image.save() write them.
    Calling it again does no harm."""
    Image.register_open(FORMAT, HeifImageFile, _accept)
    Image.register_save(FORMAT, _save)
    Image.register_extensions(FORMAT, list(EXTENSIONS))
    Image.register_mime(FORMAT, MIME)
    Image.register_decoder("vardel", _Decoder)
