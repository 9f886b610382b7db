# SPDX-License-Identifier: MIT
"""fixtures.py: small test files made while the tests run, for the tool's and the binding's tests.

HEIC files and TIFF blocks come from the test kit's program (testkit/make.cpp,
whose path ctest gives in VARDEL_TESTKIT_MAKE), the same writer the C++ tests,
fuzz seeds and benchmarks use; HEIC files through libheif's own encoder.  PNG
files are written here.  Only the standard library.
"""

from __future__ import annotations

import os
import struct
import subprocess
import tempfile
import unittest
import zlib
from typing import Dict, Optional, Sequence, Tuple, Union

StrPath = Union[str, "os.PathLike[str]"]


def _chunk(kind: bytes, data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png_bytes(width: int, height: int, channels: int = 3, seed: int = 0,
              exif: Optional[bytes] = None, bits: int = 8) -> bytes:
    """A PNG of a smooth pattern (1 to 4 channels of 8 or 16 bits), with an optional eXIf chunk."""
    color_type = {1: 0, 2: 4, 3: 2, 4: 6}[channels]
    rows = bytearray()
    for y in range(height):
        rows.append(0)  # filter: none
        for x in range(width):
            for c in range(channels):
                sample = (x * 4 + y * 3 + seed * 37 + c * 60) & 0xFF
                if bits == 16:  # the 8-bit pattern with the low byte filled in
                    rows += struct.pack(">H", sample * 257 ^ (x * 13 & 0xFF))
                else:
                    rows.append(sample)
    header = struct.pack(">IIBBBBB", width, height, bits, color_type, 0, 0, 0)
    chunks = [_chunk(b"IHDR", header)]
    if exif is not None:
        chunks.append(_chunk(b"eXIf", exif))
    chunks += [_chunk(b"IDAT", zlib.compress(bytes(rows))), _chunk(b"IEND", b"")]
    return b"\x89PNG\r\n\x1a\n" + b"".join(chunks)


def testkit_make(*args: str) -> bytes:
    """Runs the test kit's fixture program with 'args'; its standard output."""
    program = os.environ.get("VARDEL_TESTKIT_MAKE")
    if not program:
        raise RuntimeError("VARDEL_TESTKIT_MAKE is not set: run the tests through ctest")
    done = subprocess.run([program, *args], check=True, timeout=120, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return done.stdout


def tiff_ifd0(entries: Dict[int, Union[str, int]]) -> bytes:
    """A little-endian TIFF block with one IFD: ASCII entries for str, SHORT for int."""
    args = [f"a:{tag}={value}" if isinstance(value, str) else f"s:{tag}={value}"
            for tag, value in sorted(entries.items())]
    return testkit_make("tiff", "-", *args)


TiffValue = Union[str, int, Sequence[Tuple[int, int]]]


def tiff_block(ifd0: Dict[int, TiffValue], exif: Dict[int, TiffValue],
               gps: Optional[Dict[int, TiffValue]] = None) -> bytes:
    """A little-endian TIFF block: IFD0, then the Exif IFD it points to and,
    when given, the GPS IFD; ASCII entries for str, SHORT for int, RATIONAL
    for a list of (numerator, denominator) pairs."""

    def directory(at: int, entries: Dict[int, TiffValue], pointers: Dict[int, int]) -> bytes:
        count = len(entries) + len(pointers)
        values_at = at + 2 + 12 * count + 4
        head, values = struct.pack("<H", count), b""
        for tag, value in sorted(entries.items()):
            if isinstance(value, int):
                head += struct.pack("<HHIHH", tag, 3, 1, value, 0)
                continue
            if isinstance(value, str):
                kind, data = 2, value.encode() + b"\0"
                count_of = len(data)
            else:
                kind, data = 5, b"".join(struct.pack("<II", n, d) for n, d in value)
                count_of = len(value)
            if len(data) <= 4:
                head += struct.pack("<HHI", tag, kind, count_of) + data.ljust(4, b"\0")
            else:
                head += struct.pack("<HHII", tag, kind, count_of, values_at + len(values))
                values += data
        for tag, offset in sorted(pointers.items()):
            head += struct.pack("<HHII", tag, 4, 1, offset)  # a sub-IFD
        return head + struct.pack("<I", 0) + values

    links = {0x8769: 0} if gps is None else {0x8769: 0, 0x8825: 0}
    first = len(directory(8, ifd0, links))
    second = len(directory(8 + first, exif, {}))
    links[0x8769] = 8 + first
    if gps is not None:
        links[0x8825] = 8 + first + second
    block = (b"II*\0" + struct.pack("<I", 8) + directory(8, ifd0, links)
             + directory(8 + first, exif, {}))
    if gps is not None:
        block += directory(8 + first + second, gps, {})
    return block


def write_heic(path: StrPath, width: int = 64, height: int = 48, *, alpha: bool = False,
               thumbnail: Optional[int] = None, exif: Optional[bytes] = None,
               images: int = 1, seed: int = 0, xmp: Optional[str] = None,
               planes: Sequence[str] = ()) -> None:
    """Writes a HEIC file of the kit's pattern at quality 50.

    thumbnail: the box of an embedded thumbnail; exif: a TIFF block stored as
    the Exif item; images: how many top-level images (the first is primary);
    planes: auxiliary planes of the primary, each "TYPE:WxH:BITS".
    """
    args = ["heic", os.fspath(path), "--size", f"{width}x{height}", "--seed", str(seed),
            "--images", str(images)]
    if xmp is not None:
        args += ["--xmp", xmp]
    for plane in planes:
        args += ["--plane", plane]
    if alpha:
        args.append("--alpha")
    if thumbnail is not None:
        args += ["--thumbnail-box", str(thumbnail)]
    if exif is not None:
        args += ["--exif-tiff", exif.hex()]
    testkit_make(*args)


def write_bytes(path: StrPath, data: bytes) -> None:
    with open(path, "wb") as f:
        f.write(data)


def read_bytes(path: StrPath) -> bytes:
    with open(path, "rb") as f:
        return f.read()


def image_kind(path: StrPath) -> Tuple[str, int, int]:
    """(kind, width, height) of a JPEG, PNG or BMP file, or ("other", 0, 0)."""
    data = read_bytes(path)
    if data.startswith(b"\x89PNG\r\n\x1a\n"):
        width, height = struct.unpack(">II", data[16:24])
        return "png", width, height
    if data.startswith(b"BM"):
        width, height = struct.unpack("<ii", data[18:26])
        return "bmp", width, abs(height)
    if data.startswith(b"\xff\xd8"):
        for marker, segment in jpeg_segments(data):
            if marker in (0xC0, 0xC1, 0xC2):
                height, width = struct.unpack(">HH", segment[1:5])
                return "jpeg", width, height
    return "other", 0, 0


def png_level_and_rows(path: StrPath) -> Tuple[int, bytes]:
    """A non-interlaced 8- or 16-bit PNG's zlib level flags (the second byte of
    its stream) and its samples unfiltered, as stored."""
    data = read_bytes(path)
    pos, stream, header = 8, b"", b""
    while pos + 12 <= len(data):
        length = struct.unpack(">I", data[pos:pos + 4])[0]
        kind = data[pos + 4:pos + 8]
        if kind == b"IHDR":
            header = data[pos + 8:pos + 8 + length]
        elif kind == b"IDAT":
            stream += data[pos + 8:pos + 8 + length]
        pos += 12 + length
    width, height, depth, colour = struct.unpack(">IIBB", header[:10])
    channels = {0: 1, 2: 3, 4: 2, 6: 4}[colour]
    bpp = channels * depth // 8
    size = width * bpp
    filtered = zlib.decompress(stream)
    rows, prev = bytearray(), bytearray(size)
    for y in range(height):
        start = y * (size + 1)
        kind, line = filtered[start], bytearray(filtered[start + 1:start + 1 + size])
        for i in range(size):
            a = line[i - bpp] if i >= bpp else 0
            b, c = prev[i], prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows += line
        prev = line
    return stream[1], bytes(rows)


def jpeg_segments(data: bytes) -> Sequence[Tuple[int, bytes]]:
    """The (marker, payload) pairs of a JPEG file up to its first SOS."""
    segments = []
    pos = 2
    while pos + 4 <= len(data) and data[pos] == 0xFF:
        marker = data[pos + 1]
        length = struct.unpack(">H", data[pos + 2:pos + 4])[0]
        segments.append((marker, data[pos + 4:pos + 2 + length]))
        if marker == 0xDA:
            break
        pos += 2 + length
    return segments


def jpeg_quant_tables(path: StrPath) -> bytes:
    """The payloads of every DQT segment: they depend only on the quality used."""
    return b"".join(seg for marker, seg in jpeg_segments(read_bytes(path)) if marker == 0xDB)


def hevc_form(data: bytes) -> Tuple[int, int]:
    """The first hvcC box's chroma_format_idc (0: monochrome, 1: 4:2:0) and luma bits."""
    at = data.find(b"hvcC")
    if at < 0 or len(data) < at + 4 + 18:
        raise ValueError("no hvcC box")
    record = data[at + 4:]
    return record[16] & 3, (record[17] & 7) + 8


def is_heif_bytes(data: bytes) -> bool:
    return data[4:8] == b"ftyp"


class FixtureDirTest(unittest.TestCase):
    """A fresh directory with good.heic (64 x 48), notes.txt, cut.heic (a HEIC
    header followed by nothing: judged HEIC, fails to read) and folder/,
    shared by one class's tests.  'prefix' names the directory."""

    maxDiff = None
    prefix = "vardel-"
    tmp: str

    @classmethod
    def setUpClass(cls) -> None:
        cls._tmp = tempfile.TemporaryDirectory(prefix=cls.prefix)
        cls.tmp = cls._tmp.name
        write_heic(cls.path("good.heic"))
        write_bytes(cls.path("notes.txt"), b"not an image\n")
        write_bytes(cls.path("cut.heic"), read_bytes(cls.path("good.heic"))[:300])
        os.mkdir(cls.path("folder"))

    @classmethod
    def tearDownClass(cls) -> None:
        cls._tmp.cleanup()

    @classmethod
    def path(cls, *names: str) -> str:
        return os.path.join(cls.tmp, *names)
