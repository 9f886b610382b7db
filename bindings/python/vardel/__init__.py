# SPDX-License-Identifier: MIT
"""vardel: HEIC/HEIF photos to JPEG, PNG and BMP and back, and JSON reports, through libvardel.

    import vardel
    vardel.to_image("IMG_0001.heic", "IMG_0001.jpg")
    print(vardel.info("IMG_0001.heic")["width"])

Pure ctypes over the library's exported functions.  The library is
loaded from the path in the environment variable VARDEL_LIBRARY when it is
set, else by its soname, libvardel.so.1.

Paths are str, bytes or os.PathLike; info(), exif(), convert() and encode()
take bytes (and bytearray, memoryview) as the file's contents instead.  A failing call raises VardelError with
the library's message; where the cause is a missing file, a refused
permission, an output that is kept, or a value given (bytes that hold no
image, an output name that names no format), the error is also a
FileNotFoundError, PermissionError, FileExistsError or ValueError
(VardelFileNotFoundError and its siblings), so that it is caught as one.
convert() and encode() never write over an existing file unless given
overwrite=True, and never over their input or, for convert(), a HEIF file.

The library keeps one process-wide message slot and two report buffers, so every call here runs under one module lock together
with the read of its message or report: the functions may be called from
several threads at once (they then run one after another).  convert() and
encode() are the exception: the library keeps their messages per thread,
so they take no lock, and ctypes lets other Python threads run while the
library works: threads calling them run in parallel.
"""

from __future__ import annotations

import ctypes
import errno
import json
import operator
import os
import re
import secrets
import stat
import threading
import warnings
from typing import Any, Callable, Dict, List, Optional, Tuple, Type, Union, overload

from ._version import __version__

__all__ = [
    "BATCH_JPEG",
    "BATCH_PNG",
    "VardelError",
    "VardelFileExistsError",
    "VardelFileNotFoundError",
    "VardelPermissionError",
    "VardelValueError",
    "VardelWarning",
    "batch",
    "cleanup",
    "convert",
    "encode",
    "exif",
    "exif_all",
    "from_image",
    "info",
    "init",
    "is_heic",
    "last_error",
    "metadata",
    "remove_temporaries",
    "thumbnail",
    "to_bmp",
    "to_image",
    "to_jpg",
    "to_png",
]

PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
# An image file held in memory: given to convert() and encode() it is read
# where it lies (bytes, a writable buffer) or copied once (a read-only view).
BytesArg = Union[bytes, bytearray, memoryview]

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

    def __str__(self) -> str:
        return self.message

    def __reduce__(self) -> Tuple[Any, ...]:
        # Raised in a worker process, it travels back whole.
        return (_rebuild_error, (type(self), self.message, self.function,
                                 getattr(self, "errno", None), getattr(self, "filename", None)))


class VardelFileNotFoundError(VardelError, FileNotFoundError):
    """A file that the call reads (or the folder of one it writes) does not exist.

    errno is ENOENT; filename is the path when the binding knows it.
    """


class VardelPermissionError(VardelError, PermissionError):
    """The call was not allowed to read or write a file (EACCES or EPERM)."""


class VardelFileExistsError(VardelError, FileExistsError):
    """The output is kept: a file is there (without overwrite=True), or it is the
    input itself, or a HEIF file that a conversion never writes over."""


class VardelValueError(VardelError, ValueError):
    """A value given is refused: bytes that hold no image the library reads, an
    output name that names no format, an input over the size limit."""


def _rebuild_error(cls: Type[VardelError], message: str, function: str, code: Optional[int],
                   filename: Optional[str]) -> VardelError:
    error = cls(message, function)
    if code is not None:
        _set_os_fields(error, code, filename)
    return error


def _set_os_fields(error: VardelError, code: int, filename: Optional[str]) -> None:
    error.errno = code  # type: ignore[attr-defined]
    error.strerror = os.strerror(code)  # type: ignore[attr-defined]
    error.filename = filename  # type: ignore[attr-defined]


_ERRNO_CLASSES: Dict[int, Type[VardelError]] = {
    errno.ENOENT: VardelFileNotFoundError,
    errno.EACCES: VardelPermissionError,
    errno.EPERM: VardelPermissionError,
    errno.EEXIST: VardelFileExistsError,
}
# The library's reasons for an output it keeps (ops/output_rules.h).
_KEPT_OUTPUT = ("it is the input file itself",
                "it is a HEIF file, which is not replaced (see VARDEL_REPLACE_HEIF)")
# Messages whose cause is a value the caller gave.
_VALUE_MESSAGE = re.compile(
    r"^(Invalid arguments to |Invalid null |Input of \d+ bytes exceeds |Unknown output format "
    r"|vardel_\w+_memory needs |Failed to read HEIC data: |Failed reading HEIC data for "
    r"|Failed loading source image: )")


def _errno_of(message: str) -> Optional[int]:
    """The errno that the library's message gives as its cause, if any: the
    number libheif's wording ends with, or the system's text of one."""
    number = re.search(r"Error opening file: .* \((\d+)\)$", message)
    if number:
        return int(number.group(1))
    for code in _ERRNO_CLASSES:
        if message.endswith(": " + os.strerror(code)):
            return code
    if message.endswith(_KEPT_OUTPUT):
        return errno.EEXIST
    return None


def _errno_of_path(path: Optional[bytes]) -> Optional[int]:
    """Why the file at 'path' cannot be read, for the messages that name no
    cause ("Failed reading HEIC file for EXIF"), or None when it can be."""
    if not path:
        return None
    try:
        os.stat(path)
    except OSError as err:
        return err.errno if err.errno in _ERRNO_CLASSES else None
    if not os.access(path, os.R_OK):
        return errno.EACCES
    return None


def _error(message: str, function: str, source: Optional[bytes] = None,
           output: Optional[bytes] = None) -> VardelError:
    """The VardelError for a failed call, of the class its cause makes it:
    'source' is the path the call read, 'output' the one it wrote."""
    code = _errno_of(message)
    filename = output if message.startswith("Failed writing") else source
    if code is None:
        code = _errno_of_path(source)
        filename = source
    if code is not None:
        error = _ERRNO_CLASSES[code](message, function)
        _set_os_fields(error, code, os.fsdecode(filename) if filename else None)
        return error
    if _VALUE_MESSAGE.match(message):
        return VardelValueError(message, function)
    return VardelError(message, function)


class VardelWarning(UserWarning):
    """A photo call (convert, encode) left a block out of its output: the
    library's words, such as "the colour profile is not a valid ICC profile
    and was left out"."""


def _load() -> Tuple[ctypes.CDLL, str]:
    name = os.environ.get("VARDEL_LIBRARY") or _SONAME
    try:
        lib = ctypes.CDLL(name)
    except OSError as err:
        raise ImportError(f"vardel: cannot load {name!r} ({err}); install libvardel, "
                          f"or set VARDEL_LIBRARY to the path of libvardel.so") from err
    # The functions below are those of this major version: a library of
    # another one (or one too old to say) may lack some or take others.
    version = getattr(lib, "vardel_version", None)
    if version is None:
        raise ImportError(f"vardel: {name!r} does not tell its version; "
                          f"this package needs libvardel {__version__.split('.')[0]}.x")
    version.restype = ctypes.c_char_p
    version.argtypes = ()
    loaded = version().decode("ascii", "replace")
    if loaded.split(".")[0] != __version__.split(".")[0]:
        raise ImportError(f"vardel: {name!r} is libvardel {loaded}; "
                          f"this package needs libvardel {__version__.split('.')[0]}.x")
    return lib, name


# LIBRARY: the name or path the library was loaded from.
_lib, LIBRARY = _load()


def _message() -> str:
    # Messages may hold a path cut inside a multi-byte character.
    text: bytes = _lib.vardel_last_error()
    return text.decode("utf-8", "replace")


def _paths_of(args: Tuple[Any, ...]) -> Tuple[Optional[bytes], Optional[bytes]]:
    """The source and output paths among a call's arguments: every export
    that takes paths takes its source first and its output second."""
    paths = [a for a in args[:2] if isinstance(a, bytes)]
    return (paths[0] if paths else None), (paths[1] if len(paths) > 1 else None)


# errcheck functions: run inside the foreign call, so still under the lock.
def _failing_on(failure: int, message: Callable[[], str]) -> Callable[..., int]:
    """An errcheck that raises with message() when a call answers 'failure'."""
    def check(result: int, func: Any, args: Tuple[Any, ...]) -> int:
        if result == failure:
            # The memory forms' first argument is the image itself.
            paths = (None, None) if func.__name__.endswith("_memory") else _paths_of(args)
            raise _error(message(), func.__name__, *paths)
        return result
    return check


_check_status = _failing_on(0, _message)
_check_count = _failing_on(-1, _message)


def _check_report(result: Optional[bytes], func: Any, args: Tuple[Any, ...]) -> bytes:
    # restype c_char_p hands over a copy of the report, taken before the
    # lock is released and the next call can overwrite the buffer.
    if result is None:
        raise _error(_message(), func.__name__, *_paths_of(args))
    return result


_str = ctypes.c_char_p
_int = ctypes.c_int
_Check = Optional[Callable[..., Any]]

class _ConvertOptions(ctypes.Structure):
    # vardel_convert_options, filled by vardel_convert_options_init_size().
    _fields_ = [("struct_size", ctypes.c_size_t), ("format", ctypes.c_int), ("quality", ctypes.c_int),
                ("keep", ctypes.c_uint), ("depth", ctypes.c_int), ("replace", ctypes.c_int),
                ("strip", ctypes.c_uint), ("index", ctypes.c_int), ("aux", ctypes.c_int),
                ("hdr", ctypes.c_int), ("png_level", ctypes.c_int)]


class _EncodeOptions(ctypes.Structure):
    # vardel_encode_options, filled by vardel_encode_options_init_size().
    _fields_ = [("struct_size", ctypes.c_size_t), ("quality", ctypes.c_int), ("keep", ctypes.c_uint),
                ("thumbnail", ctypes.c_int), ("max_pixels", ctypes.c_ulonglong), ("replace", ctypes.c_int),
                ("strip", ctypes.c_uint), ("depth", ctypes.c_int)]


def _thread_message() -> str:
    text: bytes = _lib.vardel_thread_error()
    return text.decode("utf-8", "replace")


# The photo family keeps its message and its warnings per thread: read in
# the same thread.  What a call left out is said as a VardelWarning, on
# success as on failure (raised, the error comes after the warning).
_check_photo_status = _failing_on(0, _thread_message)


def _check_photo(result: int, func: Any, args: Tuple[Any, ...]) -> int:
    said = _lib.vardel_thread_warning().decode("utf-8", "replace")
    if said:
        warnings.warn(said, VardelWarning, stacklevel=2)
    return _check_photo_status(result, func, args)


# vardel_remove_temporaries: a count, or -1 with the thread's message.
_check_removed = _failing_on(-1, _thread_message)


# vardel_write_fn: int (*)(void *user, const void *data, size_t size).
_WRITE_FN = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t)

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
    "vardel_thread_warning": (_str, (), None),
    "vardel_convert_memory": (_int, (ctypes.c_void_p, ctypes.c_size_t, _WRITE_FN, ctypes.c_void_p,
                                     ctypes.POINTER(_ConvertOptions)), _check_photo),
    "vardel_encode_memory": (_int, (ctypes.c_void_p, ctypes.c_size_t, _WRITE_FN, ctypes.c_void_p,
                                    ctypes.POINTER(_EncodeOptions)), _check_photo),
    "vardel_format_of_name": (_int, (_str, _int), None),
    "vardel_remove_temporaries": (_int, (_str, ctypes.c_uint), _check_removed),
    "vardel_convert_fd": (_int, (_int, _str, _str, ctypes.POINTER(_ConvertOptions)), _check_photo),
    "vardel_exif_all": (ctypes.c_size_t, (_str, ctypes.c_char_p, ctypes.c_size_t), None),
    "vardel_info_all": (ctypes.c_size_t, (_str, ctypes.c_char_p, ctypes.c_size_t), None),
    "vardel_convert_options_init_size": (None, (ctypes.POINTER(_ConvertOptions), ctypes.c_size_t),
                                         None),
    "vardel_encode_options_init_size": (None, (ctypes.POINTER(_EncodeOptions), ctypes.c_size_t),
                                        None),
    "vardel_version": (_str, (), None),
    "vardel_info_memory": (ctypes.c_size_t, (ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p,
                                             ctypes.c_size_t), None),
    "vardel_exif_memory": (ctypes.c_size_t, (ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p,
                                             ctypes.c_size_t), None),
    "vardel_info_all_memory": (ctypes.c_size_t, (ctypes.c_void_p, ctypes.c_size_t,
                                                 ctypes.c_char_p, ctypes.c_size_t), None),
    "vardel_metadata_memory": (ctypes.c_size_t, (ctypes.c_void_p, ctypes.c_size_t, _int,
                                                 ctypes.c_uint, ctypes.c_void_p, ctypes.c_size_t),
                               None),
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


_NAME_RULE_TO_IMAGE = 1  # VARDEL_NAME_RULE_TO_IMAGE


def _named_format(raw: bytes) -> int:
    # The VARDEL_FORMAT_* that to_image() takes from the name, 0 for none.
    return int(_lib.vardel_format_of_name(raw, _NAME_RULE_TO_IMAGE))


def _named_output(path: PathArg) -> bytes:
    """The output path, when its extension names a format the library writes.

    The library's rule of to_image(): the extension is the text from the
    last '.', and there is none when that '.' is the path's first byte.  Any
    other name would silently get PNG bytes, so it is refused before the
    library is called.
    """
    raw = _path(path)
    if _named_format(raw) == 0:
        raise ValueError(f"cannot tell the output format from the name {path!r} "
                         "(.jpg, .jpeg, .png or .bmp)")
    return raw


def _quality(quality: int) -> int:
    # The library maps every int; Python ints beyond C's range map the same way.
    return max(_INT_MIN, min(_INT_MAX, operator.index(quality)))


def _checked_quality(quality: int) -> int:
    """A quality of 1 to 100; any other is refused, not mapped."""
    value = operator.index(quality)
    if not 1 <= value <= 100:
        raise ValueError(f"quality must be 1 to 100, not {quality!r}")
    return value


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
    answer: int = _call("vardel_is_heic", _path(path))
    return answer == 1


def to_jpg(heic_path: PathArg, out_path: PathArg, quality: int = 90) -> None:
    """Writes the primary image of a HEIC file as JPEG.

    quality: 1 to 100 (any other raises ValueError).  Raises VardelError
    with the library's message on failure.
    """
    _call("vardel_to_jpg", _path(heic_path), _path(out_path), _checked_quality(quality))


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

    quality: 1 to 100 (any other raises ValueError).  A source of at least
    160 x 160 gets an embedded thumbnail, and a JPEG source's EXIF data is
    carried over.  Raises VardelError.
    """
    _call("vardel_from_image", _path(in_path), _path(out_path), _checked_quality(quality))


def thumbnail(heic_path: PathArg, out_path: PathArg) -> None:
    """Writes the file's embedded thumbnail, or its primary image reduced to at
    most 320 pixels on the longer side, in the format out_path's extension
    chooses (JPEG at quality 85; .jpg, .jpeg, .png or .bmp, any other name
    raises ValueError).  Raises VardelError.
    """
    _call("vardel_thumbnail", _path(heic_path), _named_output(out_path))


def _memory_report(name: str, src: BytesArg) -> Dict[str, Any]:
    """A report of an image held in memory, through the library's memory form
    of it: its own buffer and the thread's message, so no lock."""
    data, n = _buffer(src)
    func = getattr(_lib, name)
    size = 1024
    while True:
        out = ctypes.create_string_buffer(size)
        length = int(func(data, n, out, size))
        if length == 0:
            raise _error(_thread_message(), name)
        if length < size:
            report: Dict[str, Any] = json.loads(out.value.decode("utf-8"))
            return report
        size = length + 1


def info(heic: Union[PathArg, BytesArg]) -> Dict[str, Any]:
    """What a HEIC file holds, as a dict.

    heic: a path, or the file's bytes (bytes, bytearray, memoryview).  Keys:
    width, height, bit_depth (int), has_alpha, has_thumbnail (bool),
    color_space (str), exif (bool), image_count (int).  Raises VardelError.
    """
    if isinstance(heic, (bytes, bytearray, memoryview)):
        return _memory_report("vardel_info_memory", heic)
    report: Dict[str, Any] = json.loads(_call("vardel_info", _path(heic)))
    return report


def exif(heic: Union[PathArg, BytesArg]) -> Dict[str, Any]:
    """The EXIF fields of a HEIC file's primary image, as a dict.

    heic: a path, or the file's bytes.  Keys: Make, Model, Orientation,
    Software, DateTime, ExposureTime, FNumber, ISOSpeedRatings, FocalLength
    and ExifPresent (True); a file without EXIF data gives
    {"ExifPresent": False}.  Raises VardelError.
    """
    if isinstance(heic, (bytes, bytearray, memoryview)):
        return _memory_report("vardel_exif_memory", heic)
    report: Dict[str, Any] = json.loads(_call("vardel_exif", _path(heic)))
    return report


def _grown_report(name: str, path: PathArg) -> Dict[str, Any]:
    """The JSON report of a vardel_*_all export, its buffer grown to fit."""
    raw = _path(path)
    call = getattr(_lib, name)
    size = call(raw, None, 0)
    while size != 0:
        out = ctypes.create_string_buffer(size + 1)
        again = call(raw, out, len(out))
        if 0 < again < len(out):
            report: Dict[str, Any] = json.loads(out.value.decode("utf-8"))
            return report
        size = again  # the file grew between the two calls
    raise _error(_thread_message(), name, raw)


def info_all(heic: Union[PathArg, BytesArg]) -> Dict[str, Any]:
    """info()'s fields, then "sequence_frames" (the frames of an image
    sequence the file also holds) and "images": each top-level image in file
    order, with its "index" (as convert() takes it), "primary", size, bit
    depth, alpha, "thumbnails" ("WxH"), "depth_images" and
    "auxiliary_images" (each with its "type", size and bit depth),
    "color_profile" ("none", "nclx", "prof", "rICC"), "exif_size" and
    "xmp_size".  heic: a path, or the file's bytes.  Safe from many threads.
    Raises VardelError.
    """
    if _is_memory(heic):
        return _memory_report("vardel_info_all_memory", heic)  # type: ignore[arg-type]
    return _grown_report("vardel_info_all", heic)


# The blocks of metadata(), as VARDEL_KEEP_* flags.
_BLOCKS = {"exif": 1, "xmp": 2, "icc_profile": 4}


def metadata(heic: BytesArg, index: int = 0) -> Dict[str, Optional[bytes]]:
    """The metadata blocks that a PNG written by convert() would carry for an
    image, without decoding it: {"exif": the TIFF data (Orientation made 1,
    as the converted pixels are upright), "xmp": the packet, "icc_profile":
    the profile as stored or made from the file's colour description}, each
    None when the image has none.  heic: the file's bytes; index as for
    convert().  Safe from many threads.  Raises VardelError.
    """
    if not isinstance(index, int) or index < 0:
        raise ValueError(f"index must be 0 or more, not {index!r}")
    data, n = _buffer(heic)
    blocks: Dict[str, Optional[bytes]] = {}
    for name, flag in _BLOCKS.items():
        size = int(_lib.vardel_metadata_memory(data, n, index, flag, None, 0))
        while True:
            if size == 0:
                if _thread_message():
                    raise _error(_thread_message(), "vardel_metadata_memory")
                blocks[name] = None
                break
            out = ctypes.create_string_buffer(size)
            again = int(_lib.vardel_metadata_memory(data, n, index, flag, out, size))
            if again == size:
                blocks[name] = out.raw
                break
            size = again
    return blocks


def exif_all(path: PathArg) -> Dict[str, Any]:
    """Every named EXIF field of a HEIC, JPEG or PNG file, as a dict.

    IFD0's fields, then the Exif, GPS and Interop IFDs', under their common
    tag names (ModifyDate, DateTimeOriginal, OffsetTimeOriginal, LensModel,
    ...): numbers as int or float, lists of numbers as one str ("1 2 3 0"),
    GPSLatitude and GPSLongitude as signed decimal degrees.  {} when the
    file has no EXIF data.  Safe from many threads.  Raises VardelError.
    """
    return _grown_report("vardel_exif_all", path)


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
    1 to 100.  Returns the number converted; single failures are not
    reported.  Raises VardelError when in_dir cannot be opened.
    """
    try:
        code = _BATCH_FORMATS[format.lower()]
    except (KeyError, AttributeError):
        raise ValueError(f"format must be 'jpg' or 'png', not {format!r}") from None
    count: int = _call("vardel_batch", _path(in_dir), _path(out_dir), code,
                       _checked_quality(quality))
    return count


# The photo family's format codes (VARDEL_FORMAT_*) and keep flags (VARDEL_KEEP_*).
_PHOTO_FORMATS = {"jpg": 1, "jpeg": 1, "png": 2, "bmp": 3, "raw": 4}
_KEEP_ALL = 7


def _is_memory(src: Any) -> bool:
    return isinstance(src, (bytes, bytearray, memoryview))


def _buffer(src: BytesArg) -> Tuple[Any, int]:
    """A pointer argument for the image bytes and their length; the first
    item keeps the memory alive for the call."""
    if isinstance(src, bytes):
        return src, len(src)
    view = memoryview(src)
    if not view.c_contiguous:
        view = memoryview(view.tobytes())
    view = view.cast("B")
    n = view.nbytes
    if n == 0:
        return None, 0
    if view.readonly:
        data = view.tobytes()
        return data, n
    return (ctypes.c_char * n).from_buffer(view), n


def _call_memory(name: str, src: BytesArg, options: Any) -> bytes:
    """Runs a memory form and returns the bytes its callback was handed."""
    chunks: List[bytes] = []

    def write(user: Any, data: Any, size: int) -> int:
        # An exception must never travel into the library's C frames: the
        # call is made to fail instead, and the error is raised below.
        try:
            chunks.append(ctypes.string_at(data, size))
            return 1
        except BaseException:  # noqa: B902
            return 0

    callback = _WRITE_FN(write)  # kept alive until the call returns
    data, n = _buffer(src)
    getattr(_lib, name)(data, n, callback, None, ctypes.byref(options))
    return b"".join(chunks)


def _refuse_output(dst: PathArg, failed: str, function: str, heif_too: bool,
                   overwrite: bool) -> None:
    """The library's rules for a path output, for bytes that Python writes:
    an existing file is kept without 'overwrite', a pipe or device is never
    replaced by a regular file, and a conversion never replaces a HEIF file.
    Raises the VardelError that the path form would."""
    raw = _path(dst)
    try:
        mode = os.stat(raw).st_mode
    except OSError:
        return
    if not stat.S_ISREG(mode):
        raise _error(failed + ": it is not a regular file (see VARDEL_WRITE_SPECIAL)", function,
                     output=raw)
    if heif_too and _lib.vardel_is_heic(raw) == 1:
        raise _error(failed + ": it is a HEIF file, which is not replaced "
                     "(see VARDEL_REPLACE_HEIF)", function, output=raw)
    if not overwrite:
        raise _error(failed + ": " + os.strerror(errno.EEXIST), function, output=raw)


def _write_whole(dst: PathArg, data: bytes, overwrite: bool, failed: str, function: str) -> None:
    """Puts 'data' at 'dst' whole or not at all, as the library does; without
    'overwrite' never over a file, also one that appeared meanwhile."""
    path = os.fsdecode(_path(dst))
    folder = os.path.dirname(path) or "."
    # Created as any new file is (0666 less the umask), not mkstemp's 0600.
    while True:
        temp = os.path.join(folder, f".{os.path.basename(path)}.{secrets.token_hex(8)}.tmp")
        try:
            fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
            break
        except FileExistsError:
            continue
        except OSError as err:
            raise _error(f"{failed}: {err.strerror}", function, output=_path(dst)) from None
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        if overwrite:
            os.replace(temp, path)
        else:
            # A link fails on an existing name, where a rename would replace it.
            try:
                os.link(temp, path)
            except FileExistsError:
                raise _error(f"{failed}: {os.strerror(errno.EEXIST)}", function,
                             output=_path(dst)) from None
            os.unlink(temp)
    except BaseException:
        try:
            os.unlink(temp)
        except OSError:
            pass
        raise


def _format_for(dst: PathArg) -> int:
    return _named_format(_named_output(dst))


StripArg = Union[bool, str]

# VARDEL_KEEP_* and VARDEL_STRIP_LOCATION.
_KEEP_ICC = 4
_STRIP_LOCATION = 1


def _apply_strip(options: Any, strip: StripArg) -> None:
    """strip: False keeps everything; True (or "metadata") leaves out EXIF and
    XMP and keeps the colour profile, which is part of the picture;
    "location" leaves out only where the photo was taken (EXIF's GPS, XMP's
    exif:GPS*); "all" leaves out the profile too."""
    if strip is False:
        return
    if strip is True or strip == "metadata":
        options.keep = _KEEP_ICC
    elif strip == "location":
        options.strip = _STRIP_LOCATION
    elif strip == "all":
        options.keep = 0
    else:
        raise ValueError(f"strip must be False, True, 'metadata', 'location' or 'all', not {strip!r}")


def _replace_flags(overwrite: bool) -> int:
    # VARDEL_REPLACE_FILE, or 0: an existing output is kept.
    return 1 if overwrite else 0


@overload
def convert(src: Union[PathArg, BytesArg], dst: PathArg, format: Optional[str] = None,
            quality: Optional[int] = None, strip: StripArg = False, depth: Optional[int] = None,
            overwrite: bool = False, *, index: int = 0, aux: bool = False,
            hdr: bool = True, png_level: Optional[int] = None) -> None: ...
@overload
def convert(src: Union[PathArg, BytesArg], dst: None = None, *, format: str,
            quality: Optional[int] = None, strip: StripArg = False, depth: Optional[int] = None,
            overwrite: bool = False, index: int = 0, hdr: bool = True,
            png_level: Optional[int] = None) -> bytes: ...
@overload
def convert(src: Union[PathArg, BytesArg], dst: None, format: str, quality: Optional[int] = None,
            strip: StripArg = False, depth: Optional[int] = None,
            overwrite: bool = False, *, index: int = 0, hdr: bool = True,
            png_level: Optional[int] = None) -> bytes: ...


def convert(src: Union[PathArg, BytesArg], dst: Optional[PathArg] = None,
            format: Optional[str] = None, quality: Optional[int] = None, strip: StripArg = False,
            depth: Optional[int] = None, overwrite: bool = False, *, index: int = 0,
            aux: bool = False, hdr: bool = True,
            png_level: Optional[int] = None) -> Optional[bytes]:
    """Writes the primary image of a HEIC file as JPEG, PNG or BMP, keeping its
    EXIF (Orientation made 1), XMP and colour profile; strip as below.

    src: a path, or the file's bytes (bytes, bytearray, memoryview).
    dst: a path to write (the call returns None), or None to get the output
    back as bytes.  An existing file at dst is kept (VardelFileExistsError)
    unless overwrite=True; dst is never the input itself, nor a HEIF file,
    nor a pipe or device.
    format: "jpg", "jpeg", "png" or "bmp"; None chooses by dst's extension
    (.jpg, .jpeg, .png or .bmp; any other is refused), and must not be None
    when dst is.  "raw" gives the decoded pixels alone, packed rows of RGB
    (RGBA with alpha) with no header, 8 bits a sample, or 16 in the
    machine's byte order for a source of more than 8 bits unless depth=8;
    info_all() gives their size, metadata() the blocks.  quality: JPEG
    quality 1 to 100, None for 90.  depth: None
    keeps the source's (a PNG of a 10- or 12-bit file gets 16-bit samples),
    8 forces 8 bits.  strip: True leaves out EXIF and XMP (the colour profile
    stays), "location" only the GPS fields, "all" the profile too.  index: 0
    the primary image, 1..N the file's Nth top-level image (info_all() lists
    them).  aux: also write each depth map and HDR gain map beside dst as
    NAME.depth.png and NAME.gainmap.png (a dst path is needed).  hdr: a
    JPEG of a photo with an HDR gain map is Ultra HDR; False writes it SDR.
    png_level: PNG compression 1 to 9, None for 6 (files the size libpng's
    defaults make); 1 is the fast one, photos 3 to 30 % larger.  Safe from
    many threads at once, which run in parallel.  Raises VardelError; warns
    with VardelWarning of what the output leaves out (a colour profile that
    is no profile, EXIF too large for a JPEG, the file's other images, a
    depth map).
    """
    options = _ConvertOptions()
    _lib.vardel_convert_options_init_size(ctypes.byref(options), ctypes.sizeof(options))
    if format is not None:
        try:
            options.format = _PHOTO_FORMATS[format.lower()]
        except (KeyError, AttributeError):
            raise ValueError(
                f"format must be 'jpg', 'jpeg', 'png', 'bmp' or 'raw', not {format!r}") from None
    elif dst is None:
        raise ValueError("format must be given when there is no dst to take it from")
    if quality is not None:
        options.quality = _checked_quality(quality)
    _apply_strip(options, strip)
    if depth is not None:
        options.depth = _checked_depth(depth)
    options.replace = _replace_flags(overwrite)
    if not isinstance(index, int) or index < 0:
        raise ValueError(f"index must be 0 or more, not {index!r}")
    options.index = index
    if aux and dst is None:
        raise ValueError("aux writes files beside dst: a dst path is needed")
    options.aux = 1 if aux else 0
    options.hdr = 1 if hdr else 0
    if png_level is not None:
        if isinstance(png_level, bool) or not isinstance(png_level, int) or not 1 <= png_level <= 9:
            raise ValueError(f"png_level must be None or 1 to 9, not {png_level!r}")
        options.png_level = png_level
    if dst is not None and (aux or not _is_memory(src)):
        if _is_memory(src):
            raise ValueError("aux writes files beside dst: src must be a path")
        _lib.vardel_convert(_path(src), _path(dst), ctypes.byref(options))
        return None
    if dst is not None and format is None:
        options.format = _format_for(dst)
    data = (src if isinstance(src, (bytes, bytearray, memoryview))
            else _read_source(src, "Failed to read HEIC file", "vardel_convert"))
    failed = ""
    if dst is not None:
        name = {1: "JPEG", 2: "PNG", 3: "BMP", 4: "raw"}[options.format]
        failed = f"Failed writing {name} output file '{os.fsdecode(_path(dst))}'"
        _refuse_output(dst, failed, "vardel_convert", heif_too=True, overwrite=overwrite)
    out = _call_memory("vardel_convert_memory", data, options)
    if dst is None:
        return out
    _write_whole(dst, out, overwrite, failed, "vardel_convert")
    return None


def _convert_file(src: PathArg, dst: PathArg, format: str, quality: Optional[int],
                  replace: bool, strip: StripArg = False, depth: Optional[int] = None) -> None:
    """convert() from a path to a path in 'format', the library's replace
    option set: with replace false an existing dst is kept and the call
    raises VardelError (the hosts' way to never write over a file).  strip
    and depth: as convert()'s."""
    options = _photo_options(format, quality, replace, strip, depth)
    _lib.vardel_convert(_path(src), _path(dst), ctypes.byref(options))


def _photo_options(format: str, quality: Optional[int], replace: bool, strip: StripArg = False,
                   depth: Optional[int] = None) -> _ConvertOptions:
    options = _ConvertOptions()
    _lib.vardel_convert_options_init_size(ctypes.byref(options), ctypes.sizeof(options))
    options.format = _PHOTO_FORMATS[format.lower()]
    if quality is not None:
        options.quality = _quality(quality)
    _apply_strip(options, strip)
    if depth is not None:
        options.depth = _checked_depth(depth)
    options.replace = 1 if replace else 0
    return options


def _checked_depth(depth: int) -> int:
    if depth not in (0, 8):
        raise ValueError(f"depth must be None or 8, not {depth!r}")
    return depth


def _convert_fd(fd: int, name: PathArg, dst: PathArg, format: str, quality: Optional[int],
                replace: bool, strip: StripArg = False, depth: Optional[int] = None) -> None:
    """_convert_file() reading the open descriptor fd, which 'name' stands
    for in messages: the file it was opened on, whatever name leads to now."""
    options = _photo_options(format, quality, replace, strip, depth)
    _lib.vardel_convert_fd(fd, _path(name), _path(dst), ctypes.byref(options))


def remove_temporaries(path: PathArg, dead_only: bool = False) -> int:
    """Removes the temporaries that writes of 'path' by the library left
    beside it when their process was killed mid-write; with dead_only, only
    those of processes of this host that no longer run (without it, also one
    that a running write still uses).  Returns how many were removed.
    Raises VardelError when the folder cannot be read.
    """
    return int(_lib.vardel_remove_temporaries(_path(path), 1 if dead_only else 0))


def _read_source(src: PathArg, failed: str, function: str) -> bytes:
    """The bytes of the file at 'src', read here for a memory form; raises
    the VardelError of its cause with the message 'failed' begins."""
    raw = _path(src)
    try:
        with open(raw, "rb") as f:
            return f.read()
    except OSError as err:
        raise _error(f"{failed} '{os.fsdecode(raw)}': {err.strerror}", function, raw) from None


@overload
def encode(src: Union[PathArg, BytesArg], dst: PathArg, quality: Optional[int] = None,
           strip: StripArg = False, thumbnail: bool = True, overwrite: bool = False,
           depth: Optional[int] = None) -> None: ...
@overload
def encode(src: Union[PathArg, BytesArg], dst: None = None, quality: Optional[int] = None,
           strip: StripArg = False, thumbnail: bool = True, overwrite: bool = False,
           depth: Optional[int] = None) -> bytes: ...


def encode(src: Union[PathArg, BytesArg], dst: Optional[PathArg] = None,
           quality: Optional[int] = None, strip: StripArg = False, thumbnail: bool = True,
           overwrite: bool = False, depth: Optional[int] = None) -> Optional[bytes]:
    """Encodes an image file into a HEIF file, keeping a JPEG or PNG source's
    EXIF, XMP and ICC profile; strip as for convert().  The source's EXIF
    orientation becomes the file's rotation; a grey source stays grey
    (monochrome, its alpha kept).  src: a path or the file's
    bytes; dst: a path to write (the call returns None), or None to get the
    HEIF file back as bytes.  An existing file at dst is kept
    (VardelFileExistsError) unless overwrite=True; dst is never the input
    itself, nor a pipe or device.  quality: 1 to 100, None for 85;
    thumbnail: embed one when both sides are at least 160; depth: the bits a
    sample, 8, 10 or 12, None for 10 from a 16-bit source and 8 from any
    other (ValueError for a depth it has no form for).  Safe from many
    threads at once, which run in parallel.  Raises VardelError; warns with
    VardelWarning of a block left out of the output (a colour profile that
    is no profile).
    """
    options = _EncodeOptions()
    _lib.vardel_encode_options_init_size(ctypes.byref(options), ctypes.sizeof(options))
    if quality is not None:
        options.quality = _checked_quality(quality)
    _apply_strip(options, strip)
    options.thumbnail = 1 if thumbnail else 0
    options.replace = _replace_flags(overwrite)
    if depth is not None:
        if depth not in (8, 10, 12) or isinstance(depth, bool):
            raise ValueError(f"depth must be None, 8, 10 or 12, not {depth!r}")
        options.depth = depth
    if dst is not None and not _is_memory(src):
        _lib.vardel_encode(_path(src), _path(dst), ctypes.byref(options))
        return None
    data = (src if isinstance(src, (bytes, bytearray, memoryview))
            else _read_source(src, "Failed loading source image", "vardel_encode"))
    failed = ""
    if dst is not None:
        failed = f"Failed writing HEIF file '{os.fsdecode(_path(dst))}' to disk"
        _refuse_output(dst, failed, "vardel_encode", heif_too=False, overwrite=overwrite)
    out = _call_memory("vardel_encode_memory", data, options)
    if dst is None:
        return out
    _write_whole(dst, out, overwrite, failed, "vardel_encode")
    return None
