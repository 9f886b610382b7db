# SPDX-License-Identifier: MIT
"""vardel.dask: converting a list or a tree of HEIC photos on a Dask cluster.

    from distributed import Client
    import vardel.dask
    summary = vardel.dask.convert_tree(Client("tcp://HOST:8786"), "photos", "jpegs")
    print(summary.converted, summary.skipped, summary.failed)

Each photo is one task; the workers call the library, so every worker host
needs libvardel.so.1 (or VARDEL_LIBRARY set in the worker's environment) and
this package.  On a real cluster, start the scheduler on one host and a
worker on each worker host, all of them seeing the photos under the same
paths (a shared filesystem: NFS, CIFS, a cluster filesystem):

    dask scheduler                         # on HOST; listens on tcp://HOST:8786
    dask worker tcp://HOST:8786            # on every worker host
    # (a worker runs several tasks at once on its threads: the conversions
    # report into each thread's own slot and release the GIL; --nworkers N
    # --nthreads 1 instead keeps a crash inside a dependency to one process)

then, from any host that sees the same paths, call convert_tree() or
convert_paths() with Client("tcp://HOST:8786").  Without a shared
filesystem, convert_paths() also takes fsspec URLs (s3://..., gcs://...,
whatever the installed fsspec and its backends handle): a worker then
downloads the source to a local temporary file and uploads the result.
"file://" URLs are plain local paths.  convert_tree() walks local trees only.

An output appears whole under its final name or not at all: the library
writes a hidden temporary in the destination folder and renames it into
place at the end, so a worker lost mid-write leaves no partial file under the
final name (the temporaries of such a worker are removed when the run ends).  Without
overwrite an output that exists is kept, and so is one that appears while its
task runs unless it holds the very bytes the task made (Dask reruns a finished
task whose result lived on a lost worker: that output is the run's own).
"""

from __future__ import annotations

import errno
import os
import shutil
import stat
import tempfile
import uuid
from dataclasses import dataclass, field
from typing import Dict, Iterable, List, Optional, Sequence, Set, Tuple, Union

import distributed

import vardel

__all__ = ["Summary", "convert_paths", "convert_tree"]

PathItem = Union[str, "os.PathLike[str]"]

_EXTENSIONS = {"jpg": ".jpg", "jpeg": ".jpg", "png": ".png", "bmp": ".bmp"}

# A remote task's temporary beside its output in an object store:
# ".NAME.TOKEN.vardel-part".  Local outputs are the library's to place.
_PART = ".vardel-part"


@dataclass
class Summary:
    """What a run did.

    converted: outputs written; skipped: outputs that existed already (or
    appeared while their task ran) and were kept; failed: (source, message)
    pairs, the message being the library's for a photo it could not convert.
    """

    converted: int = 0
    skipped: int = 0
    failed: List[Tuple[str, str]] = field(default_factory=list)


def _same_bytes(path: str, data: bytes) -> bool:
    try:
        with open(path, "rb") as f:
            return f.read() == data
    except OSError:
        return False


def _inside(path: str, root: str) -> bool:
    return path == root or path.startswith(root.rstrip(os.sep) + os.sep)


def _open_inside(src: str, root: str) -> Tuple[int, str]:
    """src opened for reading when the file it opens lies inside root (a
    folder of the walk swapped for a link out of it since is refused):
    (descriptor, "") or (-1, why).  The check is made on the open file, so
    no later swap changes what is read."""
    try:
        fd = os.open(src, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC | os.O_NOCTTY)
    except OSError as err:
        return -1, f"cannot open '{src}': {err.strerror}"
    try:
        opened = os.readlink(f"/proc/self/fd/{fd}")
    except OSError:
        # No /proc: the path as it resolves now, if that is the open file.
        opened = os.path.realpath(src)
        try:
            named, held = os.stat(opened), os.fstat(fd)
            if (named.st_dev, named.st_ino) != (held.st_dev, held.st_ino):
                opened = ""
        except OSError:
            opened = ""
    if _inside(opened, os.path.realpath(root)):
        return fd, ""
    os.close(fd)
    return -1, f"not converted: '{src}' now leads out of '{root}'"


def _convert_local(src: str, dst: str, fmt: str, quality: Optional[int],
                   overwrite: bool, src_root: Optional[str] = None,
                   dst_root: Optional[str] = None) -> Tuple[str, str]:
    # The library writes dst whole or not at all, and without overwrite it
    # never replaces a file, also one that appeared while the task ran.
    # With the roots of a tree, the source is read only from inside src_root
    # and the output written only inside dst_root.
    fd = -1
    if src_root is not None:
        fd, why = _open_inside(src, src_root)
        if fd < 0:
            return "failed", why
    folder = os.path.dirname(dst)
    if folder:
        # Checked before the folders are made (a link in dst_root must not
        # get folders made beyond it) and after (one made meanwhile).
        def leads_out() -> bool:
            return dst_root is not None and not _inside(os.path.realpath(folder),
                                                        os.path.realpath(dst_root))
        if not leads_out():
            os.makedirs(folder, exist_ok=True)
        if leads_out():
            if fd >= 0:
                os.close(fd)
            return "failed", f"not converted: the output folder '{folder}' leads out of '{dst_root}'"
    try:
        # The photo call: EXIF, XMP and the colour profile travel with the
        # picture, as in the tool's own conversions.
        if fd >= 0:
            vardel._convert_fd(fd, src, dst, fmt, quality, replace=overwrite)
        else:
            vardel._convert_file(src, dst, fmt, quality, replace=overwrite)
        return "converted", ""
    except vardel.VardelError as err:
        if overwrite or not os.path.lexists(dst):
            return "failed", err.message
    finally:
        if fd >= 0:
            os.close(fd)
    # The caller skipped the outputs that existed before the run, so one
    # found now is most likely this task's own: Dask reruns a finished task
    # whose result lived on a lost worker.  Only the bytes tell.
    try:
        if src_root is not None:
            fd, why = _open_inside(src, src_root)
            if fd < 0:
                return "failed", why
            with os.fdopen(fd, "rb") as f:
                data = f.read()
            mine = vardel.convert(data, format=fmt, quality=quality)
        else:
            mine = vardel.convert(src, format=fmt, quality=quality)
    except vardel.VardelError as err:
        return "failed", err.message
    return ("converted", "") if _same_bytes(dst, mine) else ("skipped", "")  # type: ignore[arg-type]


def _convert_remote(src: str, dst: str, fmt: str, quality: Optional[int],
                    overwrite: bool) -> Tuple[str, str]:
    import fsspec.core

    out_fs, out_path = fsspec.core.url_to_fs(dst)
    if not overwrite and out_fs.exists(out_path):
        return "skipped", ""
    with tempfile.TemporaryDirectory(prefix="vardel-") as work:
        local_src = os.path.join(work, "source" + os.path.splitext(src)[1])
        local_dst = os.path.join(work, "output" + os.path.splitext(dst)[1])
        if _is_url(src):
            in_fs, in_path = fsspec.core.url_to_fs(src)
            in_fs.get_file(in_path, local_src)
        else:
            shutil.copyfile(src, local_src)
        try:
            vardel._convert_file(local_src, local_dst, fmt, quality, replace=True)
        except vardel.VardelError as err:
            # The message names the worker's copy; name the source instead.
            return "failed", err.message.replace(local_src, src)
        folder, name = out_path.rsplit("/", 1) if "/" in out_path else ("", out_path)
        part = f".{name}.{uuid.uuid4().hex}{_PART}"
        part = f"{folder}/{part}" if folder else part
        if folder:
            out_fs.makedirs(folder, exist_ok=True)
        out_fs.put_file(local_dst, part)
        try:
            # Object stores have no exclusive rename: check, then move.
            if not overwrite and out_fs.exists(out_path):
                return "skipped", ""
            out_fs.mv(part, out_path)
        finally:
            if out_fs.exists(part):
                out_fs.rm(part)
    return "converted", ""


def _task(src: str, dst: str, fmt: str, quality: Optional[int], overwrite: bool,
          src_root: Optional[str] = None, dst_root: Optional[str] = None) -> Tuple[str, str]:
    """One photo on a worker: ("converted" | "skipped" | "failed", message).

    A photo the library refuses is a result, not an exception, so that Dask's
    retries are spent only on what may pass another time (a filesystem error).
    src_root and dst_root: the folders of convert_tree(), which the source
    is read from and the output written into, and nowhere else.
    """
    if _is_url(src) or _is_url(dst):
        return _convert_remote(src, dst, fmt, quality, overwrite)
    return _convert_local(src, dst, fmt, quality, overwrite, src_root, dst_root)


def _is_url(path: str) -> bool:
    return "://" in path


def _local(path: PathItem) -> str:
    """path as a str, "file://" URLs as plain paths."""
    text = os.fspath(path)
    if isinstance(text, bytes):
        text = os.fsdecode(text)
    if text.startswith("file://"):
        return text[len("file://"):]
    return text


def _format(format: str) -> Tuple[str, str]:
    try:
        ext = _EXTENSIONS[format.lower()]
    except (KeyError, AttributeError):
        raise ValueError(f"format must be 'jpg', 'png' or 'bmp', not {format!r}") from None
    return ext[1:], ext


def _output_name(src: str, ext: str) -> str:
    # NAME: the file name up to its last dot, as the library's batch() names outputs.
    name = src.rstrip("/").rsplit("/", 1)[-1]
    stem = name.rsplit(".", 1)[0] if "." in name[1:] else name
    return stem + ext


def _join(folder: str, name: str) -> str:
    return folder.rstrip("/") + "/" + name if _is_url(folder) else os.path.join(folder, name)


def _sweep(dsts: Iterable[str]) -> None:
    """Removes the temporaries that a lost worker left beside this run's outputs."""
    for dst in dsts:
        if not _is_url(dst):
            try:
                vardel.remove_temporaries(dst)
            except vardel.VardelError:
                pass


def _run(client: "distributed.Client", jobs: Sequence[Tuple[str, str]], fmt: str,
         quality: Optional[int], overwrite: bool, retries: int, progress: bool,
         summary: Summary, roots: Tuple[Optional[str], Optional[str]] = (None, None)) -> Summary:
    todo: List[Tuple[str, str]] = []
    claimed: Dict[str, str] = {}
    for src, dst in jobs:
        if dst in claimed:
            summary.failed.append((src, f"Output '{dst}' is also the output of '{claimed[dst]}'"))
            continue
        claimed[dst] = src
        if not overwrite and not _is_url(dst) and os.path.lexists(dst):
            summary.skipped += 1
        else:
            todo.append((src, dst))
    if not todo:
        return summary
    token = uuid.uuid4().hex
    futures = client.map(_task, [s for s, _ in todo], [d for _, d in todo],
                         fmt=fmt, quality=quality, overwrite=overwrite,
                         src_root=roots[0], dst_root=roots[1],
                         key=[f"vardel-convert-{token}-{i}" for i in range(len(todo))],
                         retries=retries)
    try:
        if progress:
            distributed.progress(futures)
        sources = {future.key: src for future, (src, _) in zip(futures, todo)}
        for future in distributed.as_completed(futures):
            src = sources[future.key]
            if future.status == "error":
                error = future.exception()
                summary.failed.append((src, f"The task failed: {type(error).__name__}: {error}"))
                continue
            status, message = future.result()
            if status == "converted":
                summary.converted += 1
            elif status == "skipped":
                summary.skipped += 1
            else:
                summary.failed.append((src, message))
    finally:
        client.cancel(futures)
        _sweep(d for _, d in todo)
    return summary


def convert_paths(client: "distributed.Client",
                  pairs_or_paths: Iterable[Union[PathItem, Tuple[PathItem, PathItem]]],
                  out_dir: Optional[PathItem] = None, format: str = "jpg",
                  quality: Optional[int] = None, overwrite: bool = False, retries: int = 3,
                  progress: bool = True) -> Summary:
    """Converts photos on the cluster behind client, one task per photo.

    pairs_or_paths: (source, output) pairs, or sources whose output is
    NAME.EXT (NAME: the file name up to its last dot, EXT: the format's
    extension) in out_dir, or beside the source when out_dir is None.
    Paths are local paths that every worker sees, or fsspec URLs.
    format: "jpg" (or "jpeg"), "png" or "bmp"; quality: JPEG quality 1 to
    100, None for the library's default.  Existing outputs are kept unless
    overwrite.  retries: how many times Dask reruns a task that raised (a
    filesystem error); a photo the library cannot convert is not retried, and
    a task whose worker is lost is rescheduled by Dask itself.  progress:
    Dask's console progress bar while the run lasts.  Folders of outputs are
    created.  Returns a Summary; raises ValueError for a bad format.
    """
    fmt, ext = _format(format)
    jobs: List[Tuple[str, str]] = []
    for item in pairs_or_paths:
        if isinstance(item, tuple):
            src, dst = _local(item[0]), _local(item[1])
        else:
            src = _local(item)
            folder = _local(out_dir) if out_dir is not None else (
                src.rsplit("/", 1)[0] if _is_url(src) else os.path.dirname(src))
            dst = _join(folder, _output_name(src, ext))
        jobs.append((src, dst))
    return _run(client, jobs, fmt, quality, overwrite, retries, progress, Summary())


def _walk(root: str, exclude: Optional[str]) -> List[str]:
    """The HEIC files under root at any depth, as paths relative to it.

    A symbolic link is followed only when its target lies inside root; each
    directory is walked once, so links that loop are not followed again.
    """
    real_root = os.path.realpath(root)
    inside = real_root.rstrip(os.sep) + os.sep
    seen: Set[Tuple[int, int]] = set()
    found: List[str] = []
    pending = [""]
    while pending:
        rel = pending.pop()
        folder = os.path.join(root, rel) if rel else root
        try:
            st = os.stat(folder)
            entries = sorted(os.scandir(folder), key=lambda e: e.name)
        except OSError:
            continue
        if (st.st_dev, st.st_ino) in seen:
            continue
        seen.add((st.st_dev, st.st_ino))
        for entry in entries:
            path = entry.path
            if entry.is_symlink():
                target = os.path.realpath(path)
                if not target.startswith(inside):
                    continue
            try:
                mode = os.stat(path).st_mode
            except OSError:
                continue  # a dangling link
            child = os.path.join(rel, entry.name) if rel else entry.name
            if stat.S_ISDIR(mode):
                if exclude is None or os.path.realpath(path) != exclude:
                    pending.append(child)
            elif stat.S_ISREG(mode) and vardel.is_heic(path):
                found.append(child)
    found.sort()
    return found


def convert_tree(client: "distributed.Client", src_dir: PathItem, dst_dir: PathItem,
                 format: str = "jpg", quality: Optional[int] = None, overwrite: bool = False,
                 retries: int = 3, progress: bool = True) -> Summary:
    """Converts every HEIC file under src_dir, at any depth, into dst_dir.

    Files are told by their content (vardel.is_heic), whatever their names.
    The output of src_dir/A/B/NAME.heic is dst_dir/A/B/NAME.EXT; folders are
    created as needed.  Symbolic links are followed only to targets inside
    src_dir, and never round a loop; dst_dir, when inside src_dir, is not
    walked.  Both are local paths (or "file://" URLs) that the client's host
    and every worker see under the same names.  A worker reads a photo only
    from inside src_dir and writes only inside dst_dir: a folder swapped for
    a link out of either since the walk fails that photo.  The other arguments and the
    result are those of convert_paths().
    """
    fmt, ext = _format(format)
    src, dst = _local(src_dir), _local(dst_dir)
    if _is_url(src) or _is_url(dst):
        raise ValueError("convert_tree() takes local paths or file:// URLs; "
                         "give convert_paths() (source, output) URL pairs instead")
    if not os.path.isdir(src):
        raise NotADirectoryError(errno.ENOTDIR, "not a directory", src)
    jobs = []
    for rel in _walk(src, os.path.realpath(dst)):
        folder, name = os.path.split(rel)
        jobs.append((os.path.join(src, rel), os.path.join(dst, folder, _output_name(name, ext))))
    return _run(client, jobs, fmt, quality, overwrite, retries, progress, Summary(), (src, dst))
