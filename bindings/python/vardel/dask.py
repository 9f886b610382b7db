# SPDX-License-Identifier: MIT
"""vardel.dask: converting a list or a tree of HEIC photos on a Dask cluster.

    from distributed import Client
    import vardel.dask
    summary = vardel.dask.convert_tree(Client("tcp://HOST:8786"), "photos", "jpegs")
    print(summary.converted, summary.skipped, summary.failed)

The photos go to the workers in batches, each about a second of work
(batch_seconds), which one worker process converts on its threads: the
library's photo calls report into each thread's own slot and release the GIL.
Every worker host needs libvardel.so.1 (or VARDEL_LIBRARY set in the worker's
environment), and every worker must run an interpreter that imports this
package: the virtual environment's, where it was installed.  On a real
cluster, start the scheduler on one host and a worker on each worker host,
all of them seeing the photos under the same paths (a shared filesystem: NFS,
CIFS, a cluster filesystem):

    .venv/bin/python -m distributed.cli.dask_scheduler              # on HOST: tcp://HOST:8786
    .venv/bin/python -m distributed.cli.dask_worker tcp://HOST:8786 # on every worker host
    # (a worker converts on all its threads; --nworkers N --nthreads 1
    # instead keeps a crash inside a dependency to one process)

then, from any host that sees the same paths, call convert_tree() or
convert_paths() with Client("tcp://HOST:8786").  Before the first photo they
ask every worker to import vardel and load the library (check_workers()),
and raise WorkerSetupError naming each worker that cannot, and why.  Without a shared
filesystem, convert_paths() also takes fsspec URLs (s3://..., gcs://...,
whatever the installed fsspec and its backends handle): a worker then
downloads the source to a local temporary file and uploads the result.
"file://" URLs are plain local paths.  convert_tree() walks local trees only.

The run holds little whatever the number of photos: the walk of a tree goes
on while the workers convert, at most a window of batches is on the cluster
at once (the cluster's threads and four more, or half as many more when
that is more), and the Summary keeps counts and the failures, not the paths
converted.  An optional manifest (JSON Lines) names every photo with its
output and what became of it.

An output appears whole under its final name or not at all: the library
writes a hidden temporary in the destination folder and renames it into
place at the end, so a worker lost mid-write leaves no partial file under the
final name, and its temporary is removed when the photo is converted again.
Without overwrite an output that exists is kept.  A run that stops part-way
(a client interrupted or killed, a cluster gone) is resumed by running it
again: the outputs in place are kept and only the rest is converted.  An
interrupted run (KeyboardInterrupt) cancels its batches; those already
running finish on their workers.  A lost worker's batch, which Dask runs
again elsewhere, converts only the photos whose outputs are not yet in
place: an output changed since the run began is taken as the run's own (also
with overwrite), so the hosts' clocks should agree.
"""

from __future__ import annotations

import collections
import ctypes
import errno
import json
import os
import queue
import shutil
import stat
import sys
import tempfile
import threading
import time
import uuid
from dataclasses import dataclass, field
from typing import (Any, Callable, Deque, Dict, Iterable, Iterator, List, Optional, Sequence, Set,
                    Tuple, Union)

import distributed

import vardel
from vardel._version import __version__

__all__ = ["Summary", "WorkerSetupError", "check_workers", "convert_paths", "convert_tree"]

PathItem = Union[str, "os.PathLike[str]"]
# vardel.convert()'s strip: False, True, "metadata", "location" or "all".
Strip = Union[bool, str]

_EXTENSIONS = {"jpg": ".jpg", "jpeg": ".jpg", "png": ".png", "bmp": ".bmp"}

# A remote task's temporary beside its output in an object store:
# ".NAME.TOKEN.vardel-part".  Local outputs are the library's to place.
_PART = ".vardel-part"

# The library's temporaries: ".NAME.vardel-PID-RANDOM.tmp", NAME cut to 200
# characters.
_TEMP_MARK, _TEMP_END, _TEMP_NAME_PART = ".vardel-", ".tmp", 200

# What one photo became, as a batch reports it.
_CONVERTED, _SKIPPED, _FAILED = 0, 1, 2
_STATUS_NAMES = ("converted", "skipped", "failed")

# A batch holds at most this many photos, whatever their cost: its list
# travels through the scheduler.
_MAX_BATCH = 1000
# At most this many batches are on the cluster at once.
_MAX_WINDOW = 4096
# Towards the end a batch is the work left over this many times the threads.
_SHARES = 4


@dataclass
class Summary:
    """What a run did.

    converted: outputs written; skipped: outputs that existed already (or
    were put there by someone else while the run lasted) and were kept;
    failed: (source, message) pairs, the message being the library's for a
    photo it could not convert.  Only counts and failures: a run of a
    million photos keeps no list of them.
    """

    converted: int = 0
    skipped: int = 0
    failed: List[Tuple[str, str]] = field(default_factory=list)


class WorkerSetupError(RuntimeError):
    """Workers that cannot convert: vardel does not import there (another
    interpreter than the one it is installed for), its library does not
    load, or it is another version than the client's.

    workers: {address: reason} for each of them (empty when no worker joined
    at all); str(error) names them all and what to do.
    """

    def __init__(self, message: str, workers: Dict[str, str]) -> None:
        super().__init__(message)
        self.workers = workers


# What every worker runs first.  It is made in a module of its own that no
# worker has, so that it travels by value: a worker without vardel runs it
# too, and tells why it cannot convert.
_PROBE_SOURCE = """
def probe():
    import sys
    facts = {"python": sys.executable}
    try:
        import vardel
        import vardel.dask
    except Exception as err:
        facts["error"] = type(err).__name__ + ": " + str(err)
        return facts
    facts["version"] = vardel.__version__
    facts["library"] = vardel.LIBRARY
    return facts
"""
_PROBE_SCOPE: Dict[str, Any] = {"__name__": "vardel_worker_probe"}
exec(compile(_PROBE_SOURCE, "<vardel worker probe>", "exec"), _PROBE_SCOPE)
_probe: Callable[[], Dict[str, str]] = _PROBE_SCOPE["probe"]

_WORKER_RECIPE = ("start each worker with the interpreter that has vardel installed, e.g. "
                  "'.venv/bin/python -m distributed.cli.dask_worker tcp://HOST:8786', and "
                  "libvardel.so.1 (or VARDEL_LIBRARY set to libvardel.so) on its host")


def _worker_addresses(client: "distributed.Client") -> List[str]:
    return sorted(client.scheduler_info().get("workers", {}))


def check_workers(client: "distributed.Client",
                  timeout: float = 10.0) -> Dict[str, Dict[str, str]]:
    """Asks every worker of client's cluster to import vardel and load its
    library, as convert_tree() and convert_paths() do before they start.

    Returns {address: {"python": the worker's interpreter, "version": its
    vardel's, "library": the library it loaded}}.  Raises WorkerSetupError
    naming each worker that cannot convert, with its interpreter and the
    reason (the ImportError, a version other than this one), and the
    workers when they do not all answer within timeout seconds, or when no
    worker joins within timeout.
    """
    deadline = time.monotonic() + timeout
    workers = _worker_addresses(client)
    while not workers and time.monotonic() < deadline:
        time.sleep(0.1)
        workers = _worker_addresses(client)
    if not workers:
        raise WorkerSetupError(f"vardel.dask: no worker joined the cluster within {timeout:g} s; "
                               + _WORKER_RECIPE, {})
    answer: List[Any] = []

    def ask() -> None:
        try:
            answer.append(client.run(_probe, workers=workers, on_error="return"))
        except Exception as err:  # the scheduler's; told as every worker's
            answer.append({address: err for address in workers})

    asker = threading.Thread(target=ask, name="vardel-dask-preflight", daemon=True)
    asker.start()
    asker.join(max(0.0, deadline - time.monotonic()))
    facts: Dict[str, Dict[str, str]] = {}
    bad: Dict[str, str] = {}
    replies = answer[0] if answer else {}
    for address in workers:
        reply = replies.get(address)
        if not answer:
            bad[address] = f"no answer within {timeout:g} s"
        elif isinstance(reply, dict) and "error" in reply:
            bad[address] = f"{reply['error']} (python: {reply['python']})"
        elif isinstance(reply, dict) and reply.get("version") != __version__:
            bad[address] = (f"vardel {reply.get('version')} there, {__version__} here "
                            f"(python: {reply.get('python')})")
        elif isinstance(reply, dict):
            facts[address] = reply
        elif reply is None:
            bad[address] = "left the cluster before it answered"
        else:
            bad[address] = f"{type(reply).__name__}: {reply}"
    if bad:
        lines = "".join(f"\n  {address}: {why}" for address, why in bad.items())
        raise WorkerSetupError(f"vardel.dask: {len(bad)} of {len(workers)} workers cannot "
                               f"convert:{lines}\nTo fix: {_WORKER_RECIPE}", bad)
    return facts


def _inside(path: str, root: str) -> bool:
    return path == root or path.startswith(root.rstrip(os.sep) + os.sep)


def _open_inside(src: str, root: str, real_root: Optional[str] = None) -> Tuple[int, str]:
    """src opened for reading when the file it opens lies inside root (a
    folder of the walk swapped for a link out of it since is refused):
    (descriptor, "") or (-1, why).  The check is made on the open file, so
    no later swap changes what is read.  real_root: root resolved, when the
    caller has it."""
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
    if _inside(opened, real_root or os.path.realpath(root)):
        return fd, ""
    os.close(fd)
    return -1, f"not converted: '{src}' now leads out of '{root}'"


def _convert_local(src: str, dst: str, fmt: str, quality: Optional[int],
                   overwrite: bool, src_root: Optional[str] = None,
                   dst_root: Optional[str] = None, sweep: bool = False,
                   real_roots: Tuple[Optional[str], Optional[str]] = (None, None),
                   strip: Strip = False, depth: Optional[int] = None
                   ) -> Tuple[str, str]:
    # The library writes dst whole or not at all, and without overwrite it
    # never replaces a file, also one that appeared while the task ran.
    # With the roots of a tree, the source is read only from inside src_root
    # and the output written only inside dst_root.  sweep: first remove the
    # temporaries that a killed writer of dst left.  real_roots: the roots
    # resolved, when the caller has them.
    fd = -1
    if src_root is not None:
        fd, why = _open_inside(src, src_root, real_roots[0])
        if fd < 0:
            return "failed", why
    folder = os.path.dirname(dst)
    if folder:
        # Checked before the folders are made (a link in dst_root must not
        # get folders made beyond it) and after (one made meanwhile).
        real_dst = None if dst_root is None else real_roots[1] or os.path.realpath(dst_root)

        def leads_out() -> bool:
            return real_dst is not None and not _inside(os.path.realpath(folder), real_dst)
        out = leads_out()
        if not out and not os.path.isdir(folder):
            os.makedirs(folder, exist_ok=True)
            out = leads_out()
        if out:
            if fd >= 0:
                os.close(fd)
            return "failed", (f"not converted: the output folder '{folder}' "
                              f"leads out of '{dst_root}'")
    if sweep:
        try:
            vardel.remove_temporaries(dst)
        except vardel.VardelError:
            pass
    try:
        # The photo call: EXIF, XMP and the colour profile travel with the
        # picture, as in the tool's own conversions.
        if fd >= 0:
            vardel._convert_fd(fd, src, dst, fmt, quality, overwrite, strip, depth)
        else:
            vardel._convert_file(src, dst, fmt, quality, overwrite, strip, depth)
        return "converted", ""
    except vardel.VardelError as err:
        if overwrite or not os.path.lexists(dst):
            return "failed", err.message
        # Written meanwhile: by another attempt of this run or by someone
        # else, which the batch tells by the output's time.
        return "appeared", ""
    finally:
        if fd >= 0:
            os.close(fd)


def _convert_remote(src: str, dst: str, fmt: str, quality: Optional[int],
                    overwrite: bool, strip: Strip = False,
                    depth: Optional[int] = None) -> Tuple[str, str]:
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
            vardel._convert_file(local_src, local_dst, fmt, quality, True, strip, depth)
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
          src_root: Optional[str] = None, dst_root: Optional[str] = None,
          sweep: bool = False,
          real_roots: Tuple[Optional[str], Optional[str]] = (None, None),
          strip: Strip = False, depth: Optional[int] = None) -> Tuple[str, str]:
    """One photo: ("converted" | "skipped" | "failed" | "appeared", message).

    A photo the library refuses is a result, not an exception, so that
    retries are spent only on what may pass another time (a filesystem
    error).  "appeared": without overwrite, the output was written by
    someone else while the library worked.  src_root and dst_root: the
    folders of convert_tree(), which the source is read from and the output
    written into, and nowhere else.  sweep, real_roots: see _convert_local().
    strip, depth: as vardel.convert()'s.
    """
    if _is_url(src) or _is_url(dst):
        return _convert_remote(src, dst, fmt, quality, overwrite, strip, depth)
    return _convert_local(src, dst, fmt, quality, overwrite, src_root, dst_root, sweep,
                          real_roots, strip, depth)


# The worker side of a batch.

# A batch: its photos by folder, (source folder, output folder, [(source
# name, output name)]), each folder ending in its "/" (or "" for none), so
# that folder + name gives back the path the caller gave.
Group = Tuple[str, str, List[Tuple[str, str]]]

_process_lock = threading.Lock()
_process_pool: Optional[Any] = None
_process_ready = False
# Linux's clock of file times (time.h).
_CLOCK_REALTIME_COARSE = 5
# mallopt()'s parameters (malloc.h).
_M_TRIM_THRESHOLD, _M_MMAP_THRESHOLD = -1, -3


def _worker_threads() -> int:
    try:
        worker = distributed.get_worker()
    except ValueError:
        return 1
    return int(getattr(getattr(worker, "state", worker), "nthreads", 1) or 1)


def _pool(threads: int) -> Any:
    """The process's pool of conversion threads, as many as the worker's:
    the batches that the worker runs at once share it, so that no more
    photos are converted at a time than the worker has threads."""
    global _process_pool
    with _process_lock:
        if _process_pool is None or _process_pool._max_workers != threads:
            from concurrent.futures import ThreadPoolExecutor
            _process_pool = ThreadPoolExecutor(threads, thread_name_prefix="vardel-convert")
        return _process_pool


def _prepare_process(several: bool) -> None:
    """Readies this worker process for photos, once, before it converts any.

    With conversions running side by side, each decodes on libheif's own
    default number of threads rather than on every CPU, unless the
    environment says otherwise (as the tool's workers do).  And a photo's
    buffers are kept for the next photo: a fixed MALLOC_TRIM_THRESHOLD_ (Dask's
    nanny sets 64 KiB) turns off glibc's own growing thresholds, so that each
    photo's megabytes would be fresh pages from the kernel, four times the
    page faults and about a seventh more time a photo; glibc's thresholds
    are set to what they grow to by themselves (32 MiB for mmap, twice that
    kept when freed).
    """
    global _process_ready
    with _process_lock:
        if _process_ready:
            return
        _process_ready = True
        if several:
            os.environ.setdefault("VARDEL_DECODING_THREADS", "0")
        if "MALLOC_TRIM_THRESHOLD_" in os.environ:
            try:
                libc = ctypes.CDLL(None)
                mallopt = libc.mallopt
            except (OSError, AttributeError):
                return  # not glibc
            mallopt.argtypes = (ctypes.c_int, ctypes.c_int)
            mallopt(_M_MMAP_THRESHOLD, 32 << 20)
            mallopt(_M_TRIM_THRESHOLD, 64 << 20)


def _temporaries_in(folder: str, names: Set[str]) -> Set[str]:
    """The output names among 'names' that have a temporary of the library
    in 'folder' (left by a writer that was killed): one read of the folder."""
    found: Set[str] = set()
    cut = {name[:_TEMP_NAME_PART]: name for name in names}
    try:
        with os.scandir(folder or ".") as entries:
            for entry in entries:
                name = entry.name
                if name[0] != "." or not name.endswith(_TEMP_END):
                    continue
                mark = name.rfind(_TEMP_MARK)
                if mark > 1 and name[1:mark] in cut:
                    found.add(cut[name[1:mark]])
    except OSError:
        pass
    return found


def _one(src: str, dst: str, fmt: str, quality: Optional[int], overwrite: bool,
         roots: Tuple[Optional[str], Optional[str]], reals: Tuple[Optional[str], Optional[str]],
         since: int, retries: int, leftover: bool, strip: Strip = False,
         depth: Optional[int] = None) -> Tuple[int, str, float]:
    """One photo of a batch: (status, message, seconds it took)."""
    start = time.perf_counter()
    if not _is_url(dst):
        try:
            st = os.lstat(dst)
        except OSError:
            st = None
        # An output changed since the run began is the run's own: an earlier
        # attempt of this batch, on a worker that was lost, wrote it.
        if st is not None and (st.st_mtime_ns > since or not overwrite):
            return (_CONVERTED if st.st_mtime_ns > since else _SKIPPED), "", 0.0
    error: Optional[BaseException] = None
    for _ in range(retries + 1):
        try:
            status, message = _task(src, dst, fmt, quality, overwrite, *roots, sweep=leftover,
                                    real_roots=reals, strip=strip, depth=depth)
            break
        except Exception as err:  # a filesystem error may pass another time
            error = err
    else:
        assert error is not None
        return _FAILED, f"The task failed: {type(error).__name__}: {error}", \
            time.perf_counter() - start
    seconds = time.perf_counter() - start
    if status == "appeared":
        try:
            mine = os.lstat(dst).st_mtime_ns > since
        except OSError:
            mine = False
        return (_CONVERTED if mine else _SKIPPED), "", seconds
    return _STATUS_NAMES.index(status), message, seconds


def _batch(groups: Sequence[Group], fmt: str, quality: Optional[int], overwrite: bool,
           roots: Tuple[Optional[str], Optional[str]], since: int, retries: int,
           several: bool, sizes: bool, strip: Strip = False,
           depth: Optional[int] = None) -> Dict[str, Any]:
    """Converts a batch of photos on this worker's threads.

    Returns {"status": bytes, one status a photo in the batch's order,
    "failures": {index: message}, "seconds": [each photo's seconds], and
    with 'sizes' "sizes": [each output's bytes, -1 for none]}.  A photo
    whose output is in place is not converted again, so a batch that Dask
    runs a second time, after the loss of the worker of the first, does only
    what is left.  'since': when the run began, in nanoseconds of the clock
    of file times (see _start_for_files()).  strip, depth: as
    vardel.convert()'s.
    """
    _prepare_process(several)
    jobs: List[Tuple[str, str, bool]] = []
    # The roots resolved once for the batch (the walk, too, resolved them once).
    reals = (None if roots[0] is None else os.path.realpath(roots[0]),
             None if roots[1] is None else os.path.realpath(roots[1]))
    for src_dir, dst_dir, names in groups:
        leftovers: Set[str] = set()
        # Not looked into when it leads out of the tree (each photo fails).
        if not _is_url(dst_dir) and (reals[1] is None or _inside(
                os.path.realpath(dst_dir or "."), reals[1])):
            leftovers = _temporaries_in(dst_dir, {out for _, out in names})
        jobs.extend((src_dir + name, dst_dir + out, out in leftovers) for name, out in names)

    def run(job: Tuple[str, str, bool]) -> Tuple[int, str, float]:
        return _one(job[0], job[1], fmt, quality, overwrite, roots, reals, since, retries,
                    job[2], strip, depth)

    threads = _worker_threads()
    if threads > 1 and len(jobs) > 1:
        results = list(_pool(threads).map(run, jobs))
    else:
        results = [run(job) for job in jobs]
    out: Dict[str, Any] = {
        "status": bytes(r[0] for r in results),
        "failures": {i: r[1] for i, r in enumerate(results) if r[0] == _FAILED},
        "seconds": [r[2] for r in results],
    }
    if sizes:
        out["sizes"] = [_size_of(dst) for _, dst, _ in jobs]
    return out


def _size_of(path: str) -> int:
    if _is_url(path):
        return -1
    try:
        return os.lstat(path).st_size
    except OSError:
        return -1


def _start_for_files() -> int:
    """A time in nanoseconds that every file written before this call has
    as its modification time or an earlier one, and every file written after
    it a later one.  The kernel stamps a file by its coarse clock, which
    lags the time by up to a tick, or by the fine one: the call takes the
    fine time and returns once the coarse clock has moved past it (a few
    milliseconds)."""
    since = time.time_ns()
    try:
        while time.clock_gettime_ns(_CLOCK_REALTIME_COARSE) <= since:
            time.sleep(0.001)
    except (AttributeError, OSError):
        time.sleep(0.02)
    return since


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


def _split(path: str) -> Tuple[str, str]:
    """(folder with its "/", name): folder + name is path again."""
    cut = path.rfind("/") + 1
    return path[:cut], path[cut:]


# The client side: what the walk (or the list) found, the batches and their window.

# A photo to convert: (source, output, source bytes).
Job = Tuple[str, str, int]
# What the feed hands the run: ("convert", source, output, bytes), ("skip",
# source, output, 0) for an output there already, ("fail", source, message, 0).
Record = Tuple[str, str, str, int]


class _Cost:
    """The seconds a photo takes, from its bytes: a + b * bytes, fitted by
    least squares to the photos converted so far (the guess before any)."""

    def __init__(self) -> None:
        self.a, self.b = 0.002, 1.5e-7
        self.n = 0
        self.sx = self.sy = self.sxx = self.sxy = 0.0

    def __call__(self, size: int) -> float:
        return self.a + self.b * size

    def learn(self, sizes: Sequence[int], seconds: Sequence[float]) -> None:
        for x, y in zip(sizes, seconds):
            if y <= 0:
                continue  # found in place, not converted
            self.n += 1
            self.sx += x
            self.sy += y
            self.sxx += x * x
            self.sxy += x * y
        if self.n < 4:
            return
        mean_x, mean_y = self.sx / self.n, self.sy / self.n
        spread = self.sxx - self.sx * mean_x
        b = (self.sxy - self.sx * mean_y) / spread if spread > 1e-9 * self.sxx else -1.0
        a = mean_y - b * mean_x
        if b >= 0 and a >= 0:
            self.a, self.b = a, b
        else:
            # The photos are alike in size (or the fit makes no sense): the
            # guess's shape, scaled to the mean.
            scale = mean_y / (0.002 + 1.5e-7 * mean_x)
            self.a, self.b = 0.002 * scale, 1.5e-7 * scale


class _Feed(threading.Thread):
    """Runs 'records' (the walk or the list) beside the run, handing them
    over in chunks through a bounded queue: the walk goes on while the
    workers convert, and never runs more than a few chunks ahead."""

    CHUNK = 256

    def __init__(self, records: Iterator[Record], wake: Callable[[], None]) -> None:
        super().__init__(name="vardel-dask-walk", daemon=True)
        self.records = records
        self.wake = wake
        self.chunks: "queue.Queue[Any]" = queue.Queue(maxsize=32)
        self.stop = threading.Event()
        self.error: Optional[BaseException] = None

    def run(self) -> None:
        chunk: List[Record] = []
        try:
            for record in self.records:
                chunk.append(record)
                if len(chunk) >= self.CHUNK and not self.put(chunk):
                    return
                if len(chunk) >= self.CHUNK:
                    chunk = []
            if chunk:
                self.put(chunk)
        except BaseException as err:  # handed to the run, which raises it
            self.error = err
        finally:
            close = getattr(self.records, "close", None)
            if close is not None:
                close()
            self.put(None)

    def put(self, item: Any) -> bool:
        while not self.stop.is_set():
            try:
                self.chunks.put(item, timeout=0.1)
                self.wake()
                return True
            except queue.Full:
                continue
        return False


class _Manifest:
    """JSON Lines, one line a photo: source, output, size (the output's
    bytes, null for none), status, and for a failure its message.  Appended
    to, so that the runs of a resumed conversion stand one after another."""

    def __init__(self, path: Optional[PathItem]) -> None:
        self.file = None
        if path is None:
            return
        self.file = open(os.fspath(path), "a+", encoding="utf-8", errors="surrogateescape")
        # A run killed mid-line left a cut line: the next one starts afresh.
        if self.file.tell() > 0:
            self.file.seek(self.file.tell() - 1)
            last = self.file.read(1)
            self.file.seek(0, os.SEEK_END)
            if last != "\n":
                self.file.write("\n")

    def row(self, src: str, dst: str, size: int, status: int, message: str = "") -> None:
        if self.file is None:
            return
        line: Dict[str, Any] = {"source": src, "output": dst,
                                "size": size if size >= 0 else None,
                                "status": _STATUS_NAMES[status]}
        if message:
            line["message"] = message
        self.file.write(json.dumps(line, ensure_ascii=False) + "\n")

    def flush(self) -> None:
        if self.file is not None:
            self.file.flush()

    def close(self) -> None:
        if self.file is not None:
            self.file.close()


class _Progress:
    """One line on stderr, rewritten at most twice a second; by default only
    when stderr is a terminal, for in a log each rewrite would be a line."""

    def __init__(self, shown: Optional[bool]) -> None:
        self.shown = _on_terminal(sys.stderr) if shown is None else bool(shown)
        self.last = 0.0

    def show(self, summary: Summary, found: int, final: bool = False) -> None:
        now = time.monotonic()
        if not self.shown or (not final and now - self.last < 0.5):
            return
        self.last = now
        sys.stderr.write(f"\rvardel.dask: {summary.converted} converted, "
                         f"{summary.skipped} skipped, {len(summary.failed)} failed "
                         f"of {found} found" + ("\n" if final else ""))
        sys.stderr.flush()


def _on_terminal(stream: Any) -> bool:
    try:
        return bool(stream is not None and stream.isatty())
    except (AttributeError, ValueError, OSError):  # no isatty, or closed
        return False


class _Run:
    """One conversion: batches made from the feed as the cluster asks for
    them and submitted in a window, their results counted as they come."""

    def __init__(self, client: "distributed.Client", fmt: str, quality: Optional[int],
                 overwrite: bool, retries: int, progress: Optional[bool], summary: Summary,
                 roots: Tuple[Optional[str], Optional[str]], batch_seconds: float,
                 window: Optional[int], manifest: Optional[PathItem],
                 photo: Tuple[Strip, Optional[int]] = (False, None)) -> None:
        _check_run(batch_seconds, window)
        self.client = client
        self.options = (fmt, quality, overwrite)
        self.photo = photo
        self.retries = retries
        self.summary = summary
        self.roots = roots
        self.target = batch_seconds
        self.window = window
        self.manifest = _Manifest(manifest)
        self.progress = _Progress(progress)
        self.token = uuid.uuid4().hex
        self.since = _start_for_files()
        self.cost = _Cost()
        self.done: "queue.Queue[Any]" = queue.Queue()
        self.pending: Deque[Job] = collections.deque()
        self.pending_bytes = 0
        self.singles: Deque[Job] = collections.deque()  # photos to send one a batch
        self.suspects: Deque[Job] = collections.deque()  # photos to send alone
        self.inflight: Dict[str, Tuple[Any, List[Job], bool]] = {}
        self.batches = 0
        self.found = 0
        self.threads = 1
        self.threads_at = -1e9

    def cluster_threads(self) -> int:
        now = time.monotonic()
        if now - self.threads_at > 2.0:
            self.threads_at = now
            try:
                self.threads = max(1, sum(self.client.nthreads().values()))
            except Exception:  # the count is a guide, kept from before
                pass
        return self.threads

    def take(self, records: List[Record]) -> None:
        for kind, src, other, size in records:
            self.found += 1
            if kind == "convert":
                self.pending.append((src, other, size))
                self.pending_bytes += size
            elif kind == "skip":
                self.summary.skipped += 1
                self.manifest.row(src, other, _size_of(other) if self.manifest.file else -1,
                                  _SKIPPED)
            else:
                self.summary.failed.append((src, other))
                self.manifest.row(src, "", -1, _FAILED, other)

    @property
    def pending_cost(self) -> float:
        return self.cost.a * len(self.pending) + self.cost.b * self.pending_bytes

    def next_batch(self, threads: int) -> List[Job]:
        # Guided: while much is left, batches of batch_seconds; towards the
        # end smaller ones, so that the workers finish together.  Until the
        # first photos have told what a photo costs, small ones.
        share = self.pending_cost / (_SHARES * threads)
        goal = min(self.target, max(self.target / 16, share))
        if self.cost.n == 0:
            goal = self.target / 16
        jobs: List[Job] = []
        cost = 0.0
        while self.pending and len(jobs) < _MAX_BATCH and (cost < goal or not jobs):
            job = self.pending.popleft()
            cost += self.cost(job[2])
            self.pending_bytes -= job[2]
            jobs.append(job)
        return jobs

    def submit(self, jobs: List[Job], alone: bool = False) -> None:
        groups: List[Group] = []
        for src, dst, _ in jobs:
            src_dir, name = _split(src)
            dst_dir, out = _split(dst)
            if groups and groups[-1][0] == src_dir and groups[-1][1] == dst_dir:
                groups[-1][2].append((name, out))
            else:
                groups.append((src_dir, dst_dir, [(name, out)]))
        self.batches += 1
        key = f"vardel-convert-{self.token}-{self.batches}"
        fmt, quality, overwrite = self.options
        strip, depth = self.photo
        future = self.client.submit(_batch, groups, fmt, quality, overwrite, self.roots,
                                    self.since, self.retries, self.threads > 1,
                                    self.manifest.file is not None, strip, depth, key=key,
                                    retries=self.retries)
        self.inflight[key] = (future, jobs, alone)
        future.add_done_callback(self.done.put)

    def finish(self, future: Any) -> None:
        entry = self.inflight.pop(future.key, None)
        if entry is None:
            return
        _, jobs, alone = entry
        if future.status == "finished":
            try:
                result = future.result()
            except Exception as err:  # lost on the way back: the batch failed
                self.failed(jobs, err)
                return
            self.count(jobs, result)
        elif future.status == "error":
            error = future.exception()
            if isinstance(error, distributed.KilledWorker) and not alone:
                # A photo in it takes its worker down each time: each photo
                # goes again as a batch of its own, and only that one fails.
                # A photo whose worker died while it waited there beside the
                # culprit is tried once more, alone on the cluster.  The
                # ones in place are not converted again.
                (self.singles if len(jobs) > 1 else self.suspects).extend(jobs)
                return
            self.failed(jobs, error)
        else:
            self.failed(jobs, None)

    def count(self, jobs: List[Job], result: Dict[str, Any]) -> None:
        status, failures, sizes = result["status"], result["failures"], result.get("sizes")
        for i, (src, dst, _) in enumerate(jobs):
            code = status[i]
            if code == _CONVERTED:
                self.summary.converted += 1
            elif code == _SKIPPED:
                self.summary.skipped += 1
            else:
                self.summary.failed.append((src, failures[i]))
            self.manifest.row(src, dst, sizes[i] if sizes else -1, code, failures.get(i, ""))
        self.cost.learn([size for _, _, size in jobs], result["seconds"])

    def failed(self, jobs: List[Job], error: Optional[BaseException]) -> None:
        message = ("The task failed: cancelled" if error is None
                   else f"The task failed: {type(error).__name__}: {error}")
        for src, dst, _ in jobs:
            self.summary.failed.append((src, message))
            self.manifest.row(src, dst, -1, _FAILED, message)
            # What a worker killed mid-write left beside the output.
            if not _is_url(dst):
                try:
                    vardel.remove_temporaries(dst)
                except vardel.VardelError:
                    pass

    def run(self, records: Iterator[Record]) -> Summary:
        # The walk's chunks and the batches done both wake the loop through
        # one queue (None for a chunk).
        feed = _Feed(records, lambda: self.done.put(None))
        feed.start()
        walking = True
        try:
            while True:
                threads = self.cluster_threads()
                # What the walk found, while there is room ahead: enough for
                # a few batches a thread.
                while walking and (len(self.pending) < 16384 or (
                        len(self.pending) < 262144
                        and self.pending_cost < 4 * threads * self.target)):
                    try:
                        chunk = feed.chunks.get_nowait()
                    except queue.Empty:
                        break
                    if chunk is None:
                        walking = False
                        if feed.error is not None:
                            raise feed.error
                        # The rest is known: the largest photos first, the
                        # small ones fill in at the end.
                        self.pending = collections.deque(
                            sorted(self.pending, key=lambda job: -job[2]))
                    else:
                        self.take(chunk)
                window = self.window or min(_MAX_WINDOW, threads + max(4, threads // 2))
                while self.singles and len(self.inflight) < window:
                    self.submit([self.singles.popleft()])
                if self.suspects and not self.inflight and not self.singles:
                    self.submit([self.suspects.popleft()], alone=True)
                while self.pending and len(self.inflight) < window and not self.suspects:
                    # While the walk goes on, a part batch only for idle threads.
                    if walking and self.pending_cost < self.target and \
                            len(self.inflight) >= threads:
                        break
                    self.submit(self.next_batch(threads))
                self.progress.show(self.summary, self.found)
                if not (walking or self.pending or self.singles or self.suspects
                        or self.inflight):
                    break
                try:
                    item = self.done.get(timeout=1.0)
                except queue.Empty:
                    continue
                while True:
                    if item is not None:
                        self.finish(item)
                    try:
                        item = self.done.get_nowait()
                    except queue.Empty:
                        break
                self.manifest.flush()
        finally:
            feed.stop.set()
            if self.inflight:
                self.client.cancel([entry[0] for entry in self.inflight.values()])
                self.inflight.clear()
            self.manifest.close()
            feed.join(5.0)
        self.progress.show(self.summary, self.found, final=True)
        return self.summary


def _check_run(batch_seconds: float, window: Optional[int]) -> None:
    if batch_seconds <= 0:
        raise ValueError(f"batch_seconds must be above 0, not {batch_seconds!r}")
    if window is not None and window < 1:
        raise ValueError(f"window must be 1 or more, not {window!r}")


def _run(client: "distributed.Client", records: Iterator[Record], fmt: str,
         quality: Optional[int], overwrite: bool, retries: int, progress: Optional[bool],
         roots: Tuple[Optional[str], Optional[str]], batch_seconds: float,
         window: Optional[int], manifest: Optional[PathItem], strip: Strip,
         depth: Optional[int], preflight: bool) -> Summary:
    # Every option is checked here, before a worker gets it.
    vardel._photo_options(fmt, quality, False, strip, depth)
    _check_run(batch_seconds, window)
    if preflight:
        check_workers(client)
    run = _Run(client, fmt, quality, overwrite, retries, progress, Summary(), roots,
               batch_seconds, window, manifest, (strip, depth))
    return run.run(records)


def _paths_records(pairs_or_paths: Iterable[Union[PathItem, Tuple[PathItem, PathItem]]],
                   out_dir: Optional[PathItem], ext: str, overwrite: bool) -> Iterator[Record]:
    claimed: Dict[str, str] = {}
    for item in pairs_or_paths:
        if isinstance(item, tuple):
            src, dst = _local(item[0]), _local(item[1])
        else:
            src = _local(item)
            folder = _local(out_dir) if out_dir is not None else (
                src.rsplit("/", 1)[0] if _is_url(src) else os.path.dirname(src))
            dst = _join(folder, _output_name(src, ext))
        if dst in claimed:
            yield "fail", src, f"Output '{dst}' is also the output of '{claimed[dst]}'", 0
            continue
        claimed[dst] = src
        if not overwrite and not _is_url(dst) and os.path.lexists(dst):
            yield "skip", src, dst, 0
            continue
        try:
            size = 0 if _is_url(src) else os.stat(src).st_size
        except OSError:
            size = 0
        yield "convert", src, dst, size


def convert_paths(client: "distributed.Client",
                  pairs_or_paths: Iterable[Union[PathItem, Tuple[PathItem, PathItem]]],
                  out_dir: Optional[PathItem] = None, format: str = "jpg",
                  quality: Optional[int] = None, overwrite: bool = False, retries: int = 3,
                  progress: Optional[bool] = None, *, strip: Strip = False,
                  depth: Optional[int] = None, batch_seconds: float = 1.0,
                  window: Optional[int] = None, manifest: Optional[PathItem] = None,
                  preflight: bool = True) -> Summary:
    """Converts photos on the cluster behind client, in batches of photos.

    pairs_or_paths: (source, output) pairs, or sources whose output is
    NAME.EXT (NAME: the file name up to its last dot, EXT: the format's
    extension) in out_dir, or beside the source when out_dir is None; any
    iterable, read as the run goes on.  Paths are local paths that every
    worker sees, or fsspec URLs.  format: "jpg" (or "jpeg"), "png" or "bmp";
    quality: JPEG quality 1 to 100, None for the library's default; strip
    and depth: as vardel.convert()'s (strip=True leaves out EXIF and XMP,
    "location" the GPS fields, "all" the colour profile too; depth=8 gives
    8-bit PNGs of 10- and 12-bit photos).  Existing outputs are kept unless
    overwrite.  retries: how many times a
    photo is tried again after an exception (a filesystem error), and Dask
    runs again a batch that raised; a photo the library cannot convert is
    not retried, and a batch whose worker is lost is rescheduled by Dask
    itself (one whose workers keep dying is split into single photos, so
    that only the photo that kills them fails).  progress: a line on stderr
    with the counts while the run lasts; None (the default) draws it only
    when stderr is a terminal, True and False force it on or off.  Folders
    of outputs are created.

    batch_seconds: the work of one batch, in seconds of one thread, as the
    photos' bytes predict it (learnt from the photos converted); batches get
    smaller towards the end.  window: how many batches may be on the cluster
    at once (None: its threads and four more, or half as many more); the
    client holds the photos of those batches.  manifest: a file that gets
    one JSON line for every photo ({"source", "output", "size": the output's
    bytes or null, "status": "converted" | "skipped" | "failed", "message"
    for a failure}), appended to; a run stopped mid-line leaves a cut line,
    which the next run ends before its own.  preflight: before anything
    else, check_workers(client), so that a worker that cannot convert stops
    the run at once, named, instead of failing every photo it is given.

    Returns a Summary; raises ValueError for a bad format, quality, strip,
    depth, batch_seconds or window, and WorkerSetupError from the preflight.
    """
    fmt, ext = _format(format)
    records = _paths_records(pairs_or_paths, out_dir, ext, overwrite)
    return _run(client, records, fmt, quality, overwrite, retries, progress, (None, None),
                batch_seconds, window, manifest, strip, depth, preflight)


def _names(fd: int, hidden: bool) -> List[str]:
    names = [name for name in os.listdir(fd) if hidden or name[0] != "."]
    names.sort(key=os.fsencode)  # byte order, as the tool walks
    return names


def _tree_files(root: str, dst: Optional[str], hidden: bool) -> Iterator[Tuple[str, str, int]]:
    """The tree's HEIC files in the tool's order (depth first, each folder's
    names in byte order): (REL, NAME, bytes) for the file root/REL/NAME, and
    (REL, why, -1) for a folder root/REL that cannot be read.

    Folders are opened below a descriptor of their parent, never through a
    link that took a folder's place meanwhile.  A symbolic link is followed
    only when its target lies inside root, to a folder only when that folder
    is not one the walk is inside (a loop) and was not entered through
    another link.  dst and everything below it are not walked.  Names that
    begin with a dot are passed over unless 'hidden'.
    """
    real_root = os.path.realpath(root)
    dst_real = os.path.realpath(dst) if dst is not None else None
    dst_id: Optional[Tuple[int, int]] = None
    if dst_real is not None:
        try:
            st = os.stat(dst_real)
            dst_id = (st.st_dev, st.st_ino)
        except OSError:
            pass
    flags = os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC
    chain: List[Tuple[int, int]] = []
    linked: Set[Tuple[int, int]] = set()
    # The folders the walk is inside: [descriptor, REL, names, next name].
    stack: List[List[Any]] = []

    def enter(fd: int, rel: str, self_id: Tuple[int, int]) -> Optional[Tuple[str, str, int]]:
        try:
            names = _names(fd, hidden)
        except OSError as err:
            os.close(fd)
            return rel, f"cannot read the folder: {err.strerror}", -1
        chain.append(self_id)
        stack.append([fd, rel, names, 0])
        return None

    def not_walked(real: str, self_id: Optional[Tuple[int, int]]) -> bool:
        return dst_id is not None and (self_id == dst_id or _inside(real, dst_real or ""))

    try:
        top = os.open(root, flags)
        st = os.fstat(top)
        failure = enter(top, "", (st.st_dev, st.st_ino))
        if failure is not None:
            yield failure
        while stack:
            frame = stack[-1]
            fd, rel, names, at = frame
            if at == len(names):
                os.close(fd)
                stack.pop()
                chain.pop()
                continue
            frame[3] = at + 1
            name = names[at]
            child = os.path.join(rel, name) if rel else name
            try:
                st = os.stat(name, dir_fd=fd, follow_symlinks=False)
            except OSError:
                continue  # gone meanwhile
            path = os.path.join(root, child)
            if stat.S_ISREG(st.st_mode):
                if vardel.is_heic(path):
                    yield rel, name, st.st_size
                continue
            if stat.S_ISDIR(st.st_mode):
                self_id = (st.st_dev, st.st_ino)
                if self_id == dst_id or self_id in chain:
                    continue
                try:
                    sub = os.open(name, flags | os.O_NOFOLLOW, dir_fd=fd)
                except OSError as err:
                    yield child, f"cannot open the folder: {err.strerror}", -1
                    continue
                failure = enter(sub, child, self_id)
                if failure is not None:
                    yield failure
                continue
            if not stat.S_ISLNK(st.st_mode):
                continue
            # A link: followed only to a target inside the tree.
            try:
                target = os.stat(path)
            except OSError:
                continue  # dangling, or a loop of links
            real = os.path.realpath(path)
            self_id = (target.st_dev, target.st_ino)
            if not _inside(real, real_root) or not_walked(real, self_id):
                continue
            if stat.S_ISREG(target.st_mode):
                if vardel.is_heic(real):
                    yield rel, name, target.st_size
                continue
            if not stat.S_ISDIR(target.st_mode) or self_id in chain or self_id in linked:
                continue
            linked.add(self_id)
            try:
                sub = os.open(real, flags | os.O_NOFOLLOW)
            except OSError as err:
                yield child, f"cannot open the folder: {err.strerror}", -1
                continue
            opened = os.fstat(sub)
            if (opened.st_dev, opened.st_ino) != self_id:
                os.close(sub)
                yield child, "cannot open the folder: it changed during the walk", -1
                continue
            failure = enter(sub, child, self_id)
            if failure is not None:
                yield failure
    finally:
        for frame in stack:
            os.close(frame[0])


def _walk(root: str, exclude: Optional[str], hidden: bool = False) -> List[str]:
    """The HEIC files under root at any depth, as paths relative to it, in
    walk order (exclude: a folder not walked)."""
    return [os.path.join(rel, name) if rel else name
            for rel, name, size in _tree_files(root, exclude, hidden) if size >= 0]


def _tree_records(src: str, dst: str, ext: str, overwrite: bool,
                  hidden: bool) -> Iterator[Record]:
    # For each folder the walk is inside: the outputs there already (one
    # read of its output folder) and the output names its photos claimed so
    # far, for two photos of one folder may have one (a.heic, a.HEIF).
    folders: Dict[str, Tuple[Set[str], Dict[str, str]]] = {}
    for rel, name, size in _tree_files(src, dst, hidden):
        if size < 0:
            yield "fail", os.path.join(src, rel) if rel else src, name, 0
            continue
        if rel not in folders:
            for other in [k for k in folders if not (k == "" or rel.startswith(k + "/"))]:
                del folders[other]
            there: Set[str] = set()
            if not overwrite:
                try:
                    there = set(os.listdir(os.path.join(dst, rel) if rel else dst))
                except OSError:
                    pass
            folders[rel] = (there, {})
        there, claimed = folders[rel]
        source = os.path.join(src, rel, name) if rel else os.path.join(src, name)
        out = _output_name(name, ext)
        output = os.path.join(dst, rel, out) if rel else os.path.join(dst, out)
        if out in claimed:
            yield "fail", source, f"Output '{output}' is also the output of '{claimed[out]}'", 0
            continue
        claimed[out] = source
        if out in there:
            yield "skip", source, output, 0
        else:
            yield "convert", source, output, size


def convert_tree(client: "distributed.Client", src_dir: PathItem, dst_dir: PathItem,
                 format: str = "jpg", quality: Optional[int] = None, overwrite: bool = False,
                 retries: int = 3, progress: Optional[bool] = None, *, hidden: bool = False,
                 strip: Strip = False, depth: Optional[int] = None,
                 batch_seconds: float = 1.0, window: Optional[int] = None,
                 manifest: Optional[PathItem] = None, preflight: bool = True) -> Summary:
    """Converts every HEIC file under src_dir, at any depth, into dst_dir.

    Files are told by their content (vardel.is_heic), whatever their names;
    names that begin with a dot (hidden files and folders, and outputs'
    temporaries) are passed over unless hidden, as the tool's convert -r
    does.  The output of src_dir/A/B/NAME.heic is dst_dir/A/B/NAME.EXT;
    folders are created as needed.  Symbolic links are followed only to
    targets inside src_dir, and never round a loop; dst_dir, when inside
    src_dir, is not walked.  Both are local paths (or "file://" URLs) that
    the client's host and every worker see under the same names.  A worker
    reads a photo only from inside src_dir and writes only inside dst_dir: a
    folder swapped for a link out of either since the walk fails that photo,
    and so does a folder that cannot be read (its path, and why).  The walk
    goes on while the workers convert, holding a folder's names at a time.
    The other arguments and the result are those of convert_paths().
    """
    fmt, ext = _format(format)
    src, dst = _local(src_dir), _local(dst_dir)
    if _is_url(src) or _is_url(dst):
        raise ValueError("convert_tree() takes local paths or file:// URLs; "
                         "give convert_paths() (source, output) URL pairs instead")
    if not os.path.isdir(src):
        raise NotADirectoryError(errno.ENOTDIR, "not a directory", src)
    records = _tree_records(src, dst, ext, overwrite, hidden)
    return _run(client, records, fmt, quality, overwrite, retries, progress, (src, dst),
                batch_seconds, window, manifest, strip, depth, preflight)
