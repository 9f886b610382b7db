"""vardel: HEIC/HEIF photos to JPEG, PNG and BMP and back, and JSON reports, through libvardel.

    import vardel
    vardel.to_image("IMG_0001.heic", "IMG_0001.jpg")
    print(vardel.info("IMG_0001.heic")["width"])

Pure ctypes over the library's exported functions.  The library is
loaded from the path in the environment variable VARDEL_LIBRARY when it is
set, else by its soname, libvardel.so.1.

Paths are str, bytes or os.PathLike.  A failing call raises VardelError with
the library's message.  The library keeps one process-wide message slot and
two report buffers, so every call here runs under one module lock together
with the read of its message or report: the functions may be called from
several threads at once (they then run one after another).
"""

from __future__ import annotations

import ctypes
import json
import operator
import os
import threading
from typing import Any, Callable, Dict, Optional, Tuple, Union

from ._version import __version__

__all__ = [
    "BATCH_JPEG",
    "BATCH_PNG",
    "VardelError",
    "batch",
    "cleanup",
    "convert",
    "encode",
    "exif",
    "from_image",
    "info",
    "init",
    "is_heic",
    "last_error",
    "thumbnail",
    "to_bmp",
    "to_image",
    "to_jpg",
    "to_png",
]

PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

# The library's soname carries the project's major version.
_SONAME = "libvardel.so." + __version__.split(".")[0]
_INT_MIN, _INT_MAX = -(2**31), 2**31 - 1


class VardelError(Exception):
    """A library call failed.

    Attributes:
        message: the library's message (also str(error)).
        function: the exported function that failed, e.g. "vardel_to_png".
    """

    def __init__(self, message: str, function: str) -> None:
        super().__init__(message)
        self.message = message
        self.function = function


def _load() -> Tuple[ctypes.CDLL, str]:
    name = os.environ.get("VARDEL_LIBRARY") or _SONAME
    try:
        return ctypes.CDLL(name), name
    except OSError as err:
        raise ImportError(f"vardel: cannot load {name!r} ({err}); install libvardel, "
                          f"or set VARDEL_LIBRARY to the path of libvardel.so") from err


# LIBRARY: the name or path the library was loaded from.
_lib, LIBRARY = _load()


def _message() -> str:
    # Messages may hold a path cut inside a multi-byte character.
    return _lib.vardel_last_error().decode("utf-8", "replace")


# errcheck functions: run inside the foreign call, so still under the lock.
def _check_status(result: int, func: Any, args: Tuple[Any, ...]) -> int:
    if result == 0:
        raise VardelError(_message(), func.__name__)
    return result


def _check_count(result: int, func: Any, args: Tuple[Any, ...]) -> int:
    if result == -1:
        raise VardelError(_message(), func.__name__)
    return result


def _check_report(result: Optional[bytes], func: Any, args: Tuple[Any, ...]) -> bytes:
    # restype c_char_p hands over a copy of the report, taken before the
    # lock is released and the next call can overwrite the buffer.
    if result is None:
        raise VardelError(_message(), func.__name__)
    return result


_str = ctypes.c_char_p
_int = ctypes.c_int
_Check = Optional[Callable[..., Any]]

class _ConvertOptions(ctypes.Structure):
    # vardel_convert_options, filled by vardel_convert_options_init().
    _fields_ = [("struct_size", ctypes.c_size_t), ("format", ctypes.c_int), ("quality", ctypes.c_int),
                ("keep", ctypes.c_uint), ("depth", ctypes.c_int), ("replace", ctypes.c_int)]


class _EncodeOptions(ctypes.Structure):
    # vardel_encode_options, filled by vardel_encode_options_init().
    _fields_ = [("struct_size", ctypes.c_size_t), ("quality", ctypes.c_int), ("keep", ctypes.c_uint),
                ("thumbnail", ctypes.c_int), ("max_pixels", ctypes.c_ulonglong), ("replace", ctypes.c_int)]


def _thread_message() -> str:
    return _lib.vardel_thread_error().decode("utf-8", "replace")


def _check_photo(result: int, func: Any, args: Tuple[Any, ...]) -> int:
    # The photo family keeps its message per thread: read in the same thread.
    if result == 0:
        raise VardelError(_thread_message(), func.__name__)
    return result


# The exports: name -> (restype, argtypes, errcheck).
_SIGNATURES: Dict[str, Tuple[Any, Tuple[Any, ...], _Check]] = {
    "vardel_init": (_int, (), None),
    "vardel_cleanup": (None, (), None),
    "vardel_last_error": (_str, (), None),
    "vardel_is_heic": (_int, (_str,), None),
    "vardel_to_jpg": (_int, (_str, _str, _int), _check_status),
    "vardel_to_png": (_int, (_str, _str), _check_status),
    "vardel_to_bmp": (_int, (_str, _str), _check_status),
    "vardel_to_image": (_int, (_str, _str), _check_status),
    "vardel_from_image": (_int, (_str, _str, _int), _check_status),
    "vardel_info": (_str, (_str,), _check_report),
    "vardel_thumbnail": (_int, (_str, _str), _check_status),
    "vardel_exif": (_str, (_str,), _check_report),
    "vardel_batch": (_int, (_str, _str, _int, _int), _check_count),
    "vardel_convert_options_init": (None, (ctypes.POINTER(_ConvertOptions),), None),
    "vardel_convert": (_int, (_str, _str, ctypes.POINTER(_ConvertOptions)), _check_photo),
    "vardel_encode_options_init": (None, (ctypes.POINTER(_EncodeOptions),), None),
    "vardel_encode": (_int, (_str, _str, ctypes.POINTER(_EncodeOptions)), _check_photo),
    "vardel_thread_error": (_str, (), None),
}

for _name, (_restype, _argtypes, _errcheck) in _SIGNATURES.items():
    _func = getattr(_lib, _name)
    _func.restype = _restype
    _func.argtypes = _argtypes
    if _errcheck is not None:
        _func.errcheck = _errcheck

_lock = threading.Lock()


def _call(name: str, *args: Any) -> Any:
    with _lock:
        return getattr(_lib, name)(*args)


def _path(path: PathArg) -> bytes:
    raw = os.fsencode(path)
    if b"\0" in raw:
        # ctypes would cut the path at the NUL and name another file.
        raise ValueError(f"path holds a NUL byte: {path!r}")
    return raw


_KNOWN_EXTENSIONS = (b".jpg", b".jpeg", b".png", b".bmp")


def _named_output(path: PathArg) -> bytes:
    """The output path, when its extension names a format the library writes.

    The library's rule: the extension is the text from the last '.', and
    there is none when that '.' is the path's first byte.  Any other name
    would silently get PNG bytes, so it is refused before the library is called.
    """
    raw = _path(path)
    dot = raw.rfind(b".")
    extension = raw[dot:].lower() if dot > 0 else b""
    if extension not in _KNOWN_EXTENSIONS:
        raise ValueError(f"cannot tell the output format from the name {path!r} "
                         "(.jpg, .jpeg, .png or .bmp)")
    return raw


def _quality(quality: int) -> int:
    # The library maps every int; Python ints beyond C's range map the same way.
    return max(_INT_MIN, min(_INT_MAX, operator.index(quality)))


def init() -> None:
    """Clears the library's message slot.  Optional."""
    _call("vardel_init")


def cleanup() -> None:
    """Empties the message slot and both report buffers.  Optional; the library stays usable."""
    _call("vardel_cleanup")


def last_error() -> str:
    """The message of the library's most recent failure, or "" after a success."""
    with _lock:
        return _message()


def is_heic(path: PathArg) -> bool:
    """Whether the first 64 bytes of the file show a HEIC/HEIF file.

    False also for a missing file, a directory or anything that is not a
    regular file; never raises for such paths.
    """
    return _call("vardel_is_heic", _path(path)) == 1


def to_jpg(heic_path: PathArg, out_path: PathArg, quality: int = 90) -> None:
    """Writes the primary image of a HEIC file as JPEG.

    quality: 1 to 100; 0 or less means 90, above 100 means 100.
    Raises VardelError with the library's message on failure.
    """
    _call("vardel_to_jpg", _path(heic_path), _path(out_path), _quality(quality))


def to_png(heic_path: PathArg, out_path: PathArg) -> None:
    """Writes the primary image as PNG (RGBA when it has alpha).  Raises VardelError."""
    _call("vardel_to_png", _path(heic_path), _path(out_path))


def to_bmp(heic_path: PathArg, out_path: PathArg) -> None:
    """Writes the primary image as BMP (RGBA when it has alpha).  Raises VardelError."""
    _call("vardel_to_bmp", _path(heic_path), _path(out_path))


def to_image(heic_path: PathArg, out_path: PathArg) -> None:
    """Writes the primary image in the format out_path's extension chooses.

    ".jpg" and ".jpeg" (any case) give JPEG at quality 90, ".png" PNG, ".bmp"
    BMP; any other name raises ValueError.  An existing file is replaced
    whole.  Raises VardelError.
    """
    _call("vardel_to_image", _path(heic_path), _named_output(out_path))


def from_image(in_path: PathArg, out_path: PathArg, quality: int = 85) -> None:
    """Encodes a JPEG, PNG, BMP, GIF, PSD, TGA, PIC or PNM file into a HEIF file.

    quality: 1 to 100; 0 or less means 85, above 100 means 100.  A source of
    at least 160 x 160 gets an embedded thumbnail, and a JPEG source's EXIF
    data is carried over.  Raises VardelError.
    """
    _call("vardel_from_image", _path(in_path), _path(out_path), _quality(quality))


def thumbnail(heic_path: PathArg, out_path: PathArg) -> None:
    """Writes the file's embedded thumbnail, or its primary image reduced to at
    most 320 pixels on the longer side, in the format out_path's extension
    chooses (JPEG at quality 85; .jpg, .jpeg, .png or .bmp, any other name
    raises ValueError).  Raises VardelError.
    """
    _call("vardel_thumbnail", _path(heic_path), _named_output(out_path))


def info(heic_path: PathArg) -> Dict[str, Any]:
    """What a HEIC file holds, as a dict.

    Keys: width, height, bit_depth (int), has_alpha, has_thumbnail (bool),
    color_space (str), exif (bool), image_count (int).  Raises VardelError.
    """
    report: Dict[str, Any] = json.loads(_call("vardel_info", _path(heic_path)))
    return report


def exif(heic_path: PathArg) -> Dict[str, Any]:
    """The EXIF fields of a HEIC file's primary image, as a dict.

    Keys: Make, Model, Orientation, Software, DateTime, ExposureTime,
    FNumber, ISOSpeedRatings, FocalLength and ExifPresent (True); a file
    without EXIF data gives {"ExifPresent": False}.  Raises VardelError.
    """
    report: Dict[str, Any] = json.loads(_call("vardel_exif", _path(heic_path)))
    return report


# The format codes of vardel_batch (VARDEL_BATCH_PNG and VARDEL_BATCH_JPEG):
# 1 means PNG, any other value JPEG.
BATCH_PNG = 1
BATCH_JPEG = 2

_BATCH_FORMATS = {"png": BATCH_PNG, "jpg": BATCH_JPEG, "jpeg": BATCH_JPEG}


def batch(in_dir: PathArg, out_dir: PathArg, format: str = "jpg", quality: int = 90) -> int:
    """Converts every HEIC file directly inside in_dir into out_dir.

    Files are told by their content; names beginning with a dot and
    subdirectories are left alone.  Each becomes NAME.png or NAME.jpg (NAME:
    the file name up to its last dot), replacing existing files; out_dir is
    not created.  format: "jpg" (or "jpeg") or "png"; quality: JPEG quality
    as for to_jpg().  Returns the number converted; single failures are not
    reported.  Raises VardelError when in_dir cannot be opened.
    """
    try:
        code = _BATCH_FORMATS[format.lower()]
    except (KeyError, AttributeError):
        raise ValueError(f"format must be 'jpg' or 'png', not {format!r}") from None
    count: int = _call("vardel_batch", _path(in_dir), _path(out_dir), code, _quality(quality))
    return count


# The photo family's format codes (VARDEL_FORMAT_*) and keep flags (VARDEL_KEEP_*).
_PHOTO_FORMATS = {"jpg": 1, "jpeg": 1, "png": 2, "bmp": 3}
_KEEP_ALL = 7


def convert(src: PathArg, dst: PathArg, format: Optional[str] = None, quality: Optional[int] = None,
            strip: bool = False, depth: Optional[int] = None) -> None:
    """Writes the primary image of a HEIC file as JPEG, PNG or BMP, keeping its
    EXIF (Orientation made 1), XMP and colour profile unless strip is true.

    format: "jpg", "jpeg", "png" or "bmp"; None chooses by dst's extension
    (.jpg, .jpeg, .png or .bmp; any other is refused).  quality: JPEG
    quality as for to_jpg(), None for 90.  depth: None keeps the source's
    (a PNG of a 10- or 12-bit file gets 16-bit samples), 8 forces 8 bits.
    Safe from many threads at once.  Raises VardelError.
    """
    options = _ConvertOptions()
    _lib.vardel_convert_options_init(ctypes.byref(options))
    if format is not None:
        try:
            options.format = _PHOTO_FORMATS[format.lower()]
        except (KeyError, AttributeError):
            raise ValueError(f"format must be 'jpg', 'jpeg', 'png' or 'bmp', not {format!r}") from None
    if quality is not None:
        options.quality = _quality(quality)
    if strip:
        options.keep = 0
    if depth is not None:
        if depth not in (0, 8):
            raise ValueError(f"depth must be None or 8, not {depth!r}")
        options.depth = depth
    _lib.vardel_convert(_path(src), _path(dst), ctypes.byref(options))


def encode(src: PathArg, dst: PathArg, quality: Optional[int] = None, strip: bool = False,
           thumbnail: bool = True) -> None:
    """Encodes an image file into a HEIF file, keeping a JPEG or PNG source's
    EXIF, XMP and ICC profile unless strip is true.  A JPEG's EXIF
    orientation becomes the file's rotation.  quality as for from_image(),
    None for 85; thumbnail: embed one when both sides are at least 160.
    Safe from many threads at once.  Raises VardelError.
    """
    options = _EncodeOptions()
    _lib.vardel_encode_options_init(ctypes.byref(options))
    if quality is not None:
        options.quality = _quality(quality)
    if strip:
        options.keep = 0
    options.thumbnail = 1 if thumbnail else 0
    _lib.vardel_encode(_path(src), _path(dst), ctypes.byref(options))
