# SPDX-License-Identifier: MIT
"""test_dask.py: vardel.dask on a local cluster of worker processes: a tree equals a serial
conversion, a rerun skips, a lost worker leaves whole outputs only, an interrupted run resumes,
batches and their window, the manifest, failures carry the library's message, fsspec URLs,
the options of a photo, the progress line, the preflight of the workers."""

from __future__ import annotations

import io
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from unittest import mock

import fixtures as fx
import vardel

try:
    import distributed
    import vardel.dask
except ImportError as err:
    distributed = None
    MISSING = f"{err}: install Debian's python3-distributed (or distributed for this interpreter)"


def outputs(root: str):
    """Every file under root, relative, with the bytes it holds."""
    found = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            found[os.path.relpath(path, root)] = fx.read_bytes(path)
    return found


@unittest.skipIf(distributed is None, MISSING if distributed is None else "")
class Cluster(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls) -> None:
        cls._tmp = tempfile.TemporaryDirectory(prefix="vardel-dask-")
        cls.tmp = cls._tmp.name
        cls.cluster = distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                                               host="127.0.0.1", dashboard_address=None)
        cls.client = distributed.Client(cls.cluster)

        # The tree: nested folders, names with spaces, HEIC told by content,
        # a link loop, links out of the tree, a link inside it, a truncated file.
        src = cls.src = os.path.join(cls.tmp, "src")
        outside = os.path.join(cls.tmp, "outside")
        for folder in ["a/b/c", "a/sub dir", "empty", outside]:
            os.makedirs(os.path.join(src, folder), exist_ok=True)
        fx.write_heic(os.path.join(src, "top.heic"), 96, 64)
        fx.write_heic(os.path.join(src, "with space.heic"), 64, 48, seed=1)
        fx.write_heic(os.path.join(src, "a/b/c/deep.HEIC"), 80, 60, alpha=True, seed=2)
        fx.write_heic(os.path.join(src, "a/sub dir/photo.dat"), 64, 64, seed=3)
        fx.write_heic(os.path.join(outside, "far.heic"), 64, 48, seed=4)
        fx.write_bytes(os.path.join(src, "notes.heic"), b"not an image\n")
        fx.write_bytes(os.path.join(src, "a/readme.txt"), b"text\n")
        fx.write_bytes(os.path.join(src, "a/cut.heic"),
                       fx.read_bytes(os.path.join(src, "top.heic"))[:300])
        os.symlink("../..", os.path.join(src, "a/b/loop"))
        os.symlink(outside, os.path.join(src, "a/away"))
        os.symlink(os.path.join(outside, "far.heic"), os.path.join(src, "far link.heic"))
        os.symlink("b/c/deep.HEIC", os.path.join(src, "a/near.heic"))
        # output (without extension) -> source
        cls.photos = {"top": "top.heic", "with space": "with space.heic",
                      "a/b/c/deep": "a/b/c/deep.HEIC", "a/sub dir/photo": "a/sub dir/photo.dat",
                      "a/near": "a/near.heic"}
        cls.cut = os.path.join(src, "a/cut.heic")

    @classmethod
    def tearDownClass(cls) -> None:
        cls.client.close()
        cls.cluster.close()
        cls._tmp.cleanup()

    def fresh(self, name: str) -> str:
        path = os.path.join(self.tmp, name)
        self.assertFalse(os.path.exists(path))
        return path

    def serial(self, name: str, fmt: str, quality=None):
        """What the binding writes, one file after another, for the tree's photos."""
        ref = self.fresh(name)
        os.mkdir(ref)
        expected = {}
        for out, rel in self.photos.items():
            src = os.path.join(self.src, rel)
            dst = os.path.join(ref, out.replace("/", "_") + "." + fmt)
            vardel.convert(src, dst, format=fmt, quality=quality)
            expected[out + "." + fmt] = fx.read_bytes(dst)
        with self.assertRaises(vardel.VardelError) as caught:
            vardel.convert(self.cut, os.path.join(ref, "cut.jpg"), format="jpg")
        return expected, caught.exception.message

    def test_tree_equals_serial_and_rerun_skips(self) -> None:
        for fmt, quality, progress in [("jpg", None, True), ("png", None, False),
                                       ("jpg", 40, False)]:
            with self.subTest(format=fmt, quality=quality):
                expected, message = self.serial(f"ref-{fmt}-{quality}", fmt, quality)
                dst = self.fresh(f"out-{fmt}-{quality}")
                summary = vardel.dask.convert_tree(self.client, self.src, dst, format=fmt,
                                                   quality=quality, progress=progress)
                self.assertEqual(summary.converted, len(expected))
                self.assertEqual(summary.skipped, 0)
                self.assertEqual(summary.failed, [(self.cut, message)])
                self.assertEqual(outputs(dst), expected)

                again = vardel.dask.convert_tree(self.client, self.src, dst, format=fmt,
                                                 quality=quality, progress=False)
                self.assertEqual((again.converted, again.skipped), (0, len(expected)))
                self.assertEqual(again.failed, [(self.cut, message)])

                # overwrite converts again; a stale file is replaced whole.
                fx.write_bytes(os.path.join(dst, "top." + fmt), b"stale")
                forced = vardel.dask.convert_tree(self.client, self.src, dst, format=fmt,
                                                  quality=quality, overwrite=True,
                                                  progress=False)
                self.assertEqual((forced.converted, forced.skipped), (len(expected), 0))
                self.assertEqual(outputs(dst), expected)

    def test_nothing_is_read_or_written_outside_the_trees(self) -> None:
        src, away, dst = self.fresh("swap-src"), self.fresh("swap-away"), self.fresh("swap-dst")
        for root, width in ((src, 64), (away, 32)):
            os.makedirs(os.path.join(root, "sub"))
            fx.write_heic(os.path.join(root, "sub", "p.heic"), width, 24)
        self.assertEqual(vardel.dask._walk(src, os.path.realpath(dst)), ["sub/p.heic"])
        # After the walk a folder becomes a link out of the tree.
        os.rename(os.path.join(src, "sub"), os.path.join(src, "sub.real"))
        os.symlink(os.path.join(away, "sub"), os.path.join(src, "sub"))
        photo, out = os.path.join(src, "sub", "p.heic"), os.path.join(dst, "sub", "p.jpg")
        # The same answer where /proc cannot name the open file.
        readlink = os.readlink

        def no_proc(path, *args, **kwargs):
            if str(path).startswith("/proc/"):
                raise OSError("no /proc")
            return readlink(path, *args, **kwargs)

        with mock.patch("os.readlink", side_effect=no_proc):
            self.assertEqual(vardel.dask._open_inside(photo, src)[0], -1)
            fd, why = vardel.dask._open_inside(os.path.join(src, "sub.real", "p.heic"), src)
            self.assertGreaterEqual(fd, 0, why)
            os.close(fd)
        for overwrite in (False, True):
            with self.subTest(overwrite=overwrite):
                self.assertEqual(vardel.dask._task(photo, out, "jpg", None, overwrite, src, dst),
                                 ("failed", f"not converted: '{photo}' now leads out of '{src}'"))
                self.assertFalse(os.path.exists(out))
        os.remove(os.path.join(src, "sub"))
        os.rename(os.path.join(src, "sub.real"), os.path.join(src, "sub"))
        # A link in the output tree is not followed out of it.
        elsewhere = self.fresh("swap-elsewhere")
        os.makedirs(elsewhere)
        os.makedirs(dst)
        os.symlink(elsewhere, os.path.join(dst, "sub"))
        summary = vardel.dask.convert_tree(self.client, src, dst, progress=False)
        self.assertEqual((summary.converted, summary.skipped), (0, 0))
        self.assertEqual(summary.failed, [(photo, "not converted: the output folder '"
                                           + os.path.join(dst, "sub") + f"' leads out of '{dst}'")])
        self.assertEqual(os.listdir(elsewhere), [])

    def test_walk_passes_over_dot_names_and_finds_clashes(self) -> None:
        src = self.fresh("walk-src")
        for name in ["x.HEIF", "x.HEIF.d/y.heic", "x.heic", ".hid.heic", ".dir/z.heic"]:
            os.makedirs(os.path.dirname(os.path.join(src, name)), exist_ok=True)
            shutil.copy(os.path.join(self.src, "top.heic"), os.path.join(src, name))
        cases = [
            # (hidden, outputs); x.heic comes after x.HEIF and its folder in
            # byte order, and its output is taken.
            (False, ["x.HEIF.d/y.jpg", "x.jpg"]),
            (True, [".dir/z.jpg", ".hid.jpg", "x.HEIF.d/y.jpg", "x.jpg"]),
        ]
        for hidden, written in cases:
            with self.subTest(hidden=hidden):
                dst = self.fresh(f"walk-dst-{hidden}")
                summary = vardel.dask.convert_tree(self.client, src, dst, progress=False,
                                                   hidden=hidden)
                self.assertEqual(sorted(outputs(dst)), written)
                self.assertEqual(summary.converted, len(written))
                self.assertEqual(summary.failed, [(os.path.join(src, "x.heic"),
                                                   f"Output '{os.path.join(dst, 'x.jpg')}' is "
                                                   f"also the output of '{src}/x.HEIF'")])
        self.assertEqual(vardel.dask._walk(src, None), ["x.HEIF", "x.HEIF.d/y.heic", "x.heic"])

    def test_paths_and_names(self) -> None:
        top = os.path.join(self.src, "top.heic")
        spaced = os.path.join(self.src, "with space.heic")
        out = self.fresh("paths")
        cases = [
            # sources into out_dir: NAME up to the last dot, the format's extension
            (dict(pairs_or_paths=[top, spaced], out_dir=out, format="JPEG"),
             {os.path.join(out, "top.jpg"), os.path.join(out, "with space.jpg")}),
            # explicit pairs, folders created, file:// URLs are local paths
            (dict(pairs_or_paths=[("file://" + top, os.path.join(out, "x y", "t.bmp"))],
                  format="bmp"), {os.path.join(out, "x y", "t.bmp")}),
        ]
        for options, written in cases:
            with self.subTest(options=options):
                summary = vardel.dask.convert_paths(self.client, progress=False, **options)
                self.assertEqual((summary.converted, summary.skipped, summary.failed),
                                 (len(written), 0, []))
                for path in written:
                    self.assertEqual(fx.image_kind(path)[0], os.path.splitext(path)[1][1:]
                                     .replace("jpg", "jpeg"))
        # Two sources claiming one output: the first wins, the second fails.
        clash = vardel.dask.convert_paths(self.client, [top, top], out_dir=self.fresh("clash"),
                                          progress=False)
        self.assertEqual(clash.converted, 1)
        self.assertEqual(len(clash.failed), 1)
        self.assertRegex(clash.failed[0][1], "^Output '.*top.jpg' is also the output of '.*'$")
        # A missing source is the library's failure, not an exception.
        missing = os.path.join(self.src, "missing.heic")
        lost = vardel.dask.convert_paths(self.client, [missing], out_dir=out, progress=False)
        self.assertEqual(lost.failed[0][0], missing)
        self.assertTrue(lost.failed[0][1].startswith(fx_read_failure(missing)))
        # overwrite=True never reaches a source or another photo.
        guarded = self.fresh("guarded")
        os.makedirs(guarded)
        own, photo = os.path.join(guarded, "own.jpg"), os.path.join(guarded, "photo.jpg")
        for path in (own, photo):
            shutil.copy(top, path)
        before = fx.read_bytes(top)
        kept = vardel.dask.convert_paths(self.client, [(own, own), (top, photo)], overwrite=True,
                                         progress=False)
        self.assertEqual((kept.converted, kept.skipped), (0, 0))
        self.assertEqual(sorted(m.rsplit(": ", 1)[-1] for _, m in kept.failed),
                         ["it is a HEIF file, which is not replaced (see VARDEL_REPLACE_HEIF)",
                          "it is the input file itself"])
        self.assertEqual((fx.read_bytes(own), fx.read_bytes(photo)), (before, before))
        for bad in ["gif", ""]:
            with self.subTest(format=bad):
                self.assertRaises(ValueError, vardel.dask.convert_tree, self.client, self.src,
                                  out, format=bad)
        self.assertRaises(NotADirectoryError, vardel.dask.convert_tree, self.client, top, out)

    def test_photo_options_pass_through(self) -> None:
        src = self.fresh("options-src")
        os.makedirs(src)
        fx.write_heic(os.path.join(src, "tagged.heic"), 64, 48, seed=8,
                      exif=fx.tiff_block({271: "Acme"}, {0x9003: "2024:06:01 12:30:45"}))
        fx.write_bytes(os.path.join(src, "deep.png"), fx.png_bytes(48, 32, 3, bits=16))
        vardel.encode(os.path.join(src, "deep.png"), os.path.join(src, "deep.heic"))
        cases = [
            # (the run's options, the photo, the format); each output equals
            # vardel.convert()'s with the same options, and differs from the
            # one without them.
            (dict(strip=True), "tagged", "jpg"),
            (dict(strip="location", overwrite=True), "tagged", "jpg"),
            (dict(strip="all"), "tagged", "png"),
            (dict(depth=8), "deep", "png"),
        ]
        for options, name, fmt in cases:
            with self.subTest(**options):
                photo = os.path.join(src, name + ".heic")
                plain = vardel.convert(photo, format=fmt)
                wanted = vardel.convert(photo, format=fmt, **options)
                if "overwrite" not in options:
                    self.assertNotEqual(wanted, plain)
                dst = self.fresh(f"options-{name}-{fmt}-{sorted(options.items())}")
                os.makedirs(dst)
                out = os.path.join(dst, f"{name}.{fmt}")
                if options.get("overwrite"):
                    fx.write_bytes(out, b"stale")
                summary = vardel.dask.convert_paths(self.client, [(photo, out)], format=fmt,
                                                    progress=False, **options)
                self.assertEqual((summary.converted, summary.failed), (1, []))
                self.assertEqual(fx.read_bytes(out), wanted)
        # A 10-bit photo gives 16-bit samples unless depth=8.
        self.assertEqual(vardel.convert(os.path.join(src, "deep.heic"), format="png")[24], 16)
        # Bad options are refused before any photo is looked at.
        for bad in [dict(strip="gps"), dict(depth=10)]:
            with self.subTest(bad=bad):
                self.assertRaises(ValueError, vardel.dask.convert_tree, self.client, src,
                                  self.fresh("never"), **bad)
                self.assertFalse(os.path.exists(os.path.join(self.tmp, "never")))

    def test_progress_only_on_a_terminal(self) -> None:
        class Stream(io.StringIO):
            def __init__(self, terminal: bool) -> None:
                super().__init__()
                self.terminal = terminal

            def isatty(self) -> bool:
                return self.terminal

        top = os.path.join(self.src, "top.heic")
        cases = [
            # (stderr is a terminal, progress=, a line is drawn)
            (False, None, False),
            (True, None, True),
            (False, True, True),
            (True, False, False),
        ]
        for terminal, progress, drawn in cases:
            with self.subTest(terminal=terminal, progress=progress):
                stream = Stream(terminal)
                out = self.fresh(f"bar-{terminal}-{progress}")
                with mock.patch.object(sys, "stderr", stream):
                    summary = vardel.dask.convert_paths(self.client, [top], out_dir=out,
                                                        progress=progress)
                self.assertEqual(summary.converted, 1)
                if drawn:
                    self.assertTrue(stream.getvalue().endswith(
                        "\rvardel.dask: 1 converted, 0 skipped, 0 failed of 1 found\n"))
                else:
                    self.assertEqual(stream.getvalue(), "")

    def test_a_folder_reached_twice_is_named_as_the_tool_names_it(self) -> None:
        # real/ and two links to it, around it in byte order, and one to a
        # folder in it: the folder itself is walked, and through the first
        # link to it; a second link to a folder already entered by a link is
        # not followed.
        src = self.fresh("twice")
        os.makedirs(os.path.join(src, "real", "in"))
        shutil.copy(os.path.join(self.src, "top.heic"), os.path.join(src, "real", "in", "p.heic"))
        os.symlink("real", os.path.join(src, "alink"))
        os.symlink("real", os.path.join(src, "zlink"))
        os.symlink("real/in", os.path.join(src, "in-link"))
        written = ["alink/in/p.jpg", "in-link/p.jpg", "real/in/p.jpg"]
        dst = self.fresh("twice-dask")
        summary = vardel.dask.convert_tree(self.client, src, dst, progress=False)
        self.assertEqual((summary.converted, summary.failed), (3, []))
        self.assertEqual(sorted(outputs(dst)), written)
        tool = os.environ.get("VARDEL_TOOL")
        if tool is None:
            self.skipTest("the tool is not built (VARDEL_TOOL unset): not compared with -r")
        by_tool = self.fresh("twice-tool")
        subprocess.run([tool, "convert", "-r", src, "-o", by_tool], check=True,
                       capture_output=True)
        self.assertEqual(sorted(outputs(by_tool)), written)

    def test_check_workers_tells_what_each_worker_loaded(self) -> None:
        facts = vardel.dask.check_workers(self.client)
        self.assertEqual(sorted(facts), sorted(self.client.scheduler_info()["workers"]))
        for address, fact in facts.items():
            self.assertEqual((fact["version"], fact["library"]),
                             (vardel.__version__, vardel.LIBRARY), address)

    def test_lost_worker_leaves_whole_outputs(self) -> None:
        big = os.path.join(self.tmp, "big")
        os.makedirs(os.path.join(big, "x", "y"))
        fx.write_heic(os.path.join(big, "0.heic"), 1280, 960, seed=5)
        names = ["0.heic"] + [f"{'x/' if i % 2 else 'x/y/'}{i}.heic" for i in range(1, 48)]
        for name in names[1:]:
            shutil.copy(os.path.join(big, "0.heic"), os.path.join(big, name))
        reference = os.path.join(self.tmp, "big.jpg")
        vardel.convert(os.path.join(big, "0.heic"), reference, format="jpg")
        whole = fx.read_bytes(reference)

        killed_mid_run = False
        for attempt in range(3):  # until the kill lands while the run still goes on
            dst = self.fresh(f"big-out-{attempt}")
            # What a worker killed while writing x/1.jpg leaves: a cut temporary.
            os.makedirs(os.path.join(dst, "x"))
            fx.write_bytes(os.path.join(dst, "x", f".1.jpg.vardel-{4000000 + attempt}-{attempt:08x}.tmp"),
                           whole[:1000])
            result = {}
            run = threading.Thread(target=lambda: result.update(summary=vardel.dask.convert_tree(
                self.client, big, dst, progress=False)))
            run.start()
            for _ in range(3000):
                if os.path.exists(os.path.join(dst, "0.jpg")) or not run.is_alive():
                    break
                time.sleep(0.005)
            pids = self.client.run(os.getpid)
            os.kill(sorted(pids.values())[0], 9)
            killed_mid_run = run.is_alive()
            run.join(240)
            self.assertFalse(run.is_alive())
            summary = result["summary"]
            self.assertEqual((summary.converted, summary.skipped, summary.failed),
                             (len(names), 0, []))
            found = outputs(dst)
            self.assertEqual(sorted(found), sorted(n[:-len(".heic")] + ".jpg" for n in names))
            for name, data in found.items():
                self.assertEqual(data, whole, name)
            self.client.wait_for_workers(2, timeout=60)
            if killed_mid_run:
                break
        self.assertTrue(killed_mid_run, "every run ended before a worker could be killed")

    def test_fsspec_urls(self) -> None:
        try:
            import fsspec
        except ImportError:
            self.skipTest("fsspec is not installed: only shared-filesystem paths")
        # The memory filesystem lives in one process: threads of one worker.
        with distributed.Client(processes=False, n_workers=1, threads_per_worker=2,
                                dashboard_address=None) as client:
            memory = fsspec.filesystem("memory")
            memory.pipe("/in/top.heic", fx.read_bytes(os.path.join(self.src, "top.heic")))
            memory.pipe("/in/cut.heic", fx.read_bytes(self.cut))
            summary = vardel.dask.convert_paths(
                client, ["memory://in/top.heic", "memory://in/cut.heic"],
                out_dir="memory://out", progress=False)
            self.assertEqual(summary.converted, 1)
            self.assertEqual([src for src, _ in summary.failed], ["memory://in/cut.heic"])
            self.assertTrue(summary.failed[0][1].startswith(
                fx_read_failure("memory://in/cut.heic")))
            ref = os.path.join(self.tmp, "memory-ref.jpg")
            vardel.convert(os.path.join(self.src, "top.heic"), ref, format="jpg")
            self.assertEqual(memory.cat("/out/top.jpg"), fx.read_bytes(ref))
            self.assertEqual(memory.ls("/out", detail=False), ["/out/top.jpg"])


def identities(root: str):
    """Every output under root (dot-names too) with its inode and time: an
    output written again gets new ones."""
    found = {}
    for folder, _, names in os.walk(root):
        for name in names:
            st = os.lstat(os.path.join(folder, name))
            found[os.path.relpath(os.path.join(folder, name), root)] = (st.st_ino, st.st_mtime_ns)
    return found


class Interrupted(Exception):
    pass


@unittest.skipIf(distributed is None, MISSING if distributed is None else "")
class Resume(unittest.TestCase):
    """Runs stopped part-way and run again, batches, the window and the manifest."""

    maxDiff = None

    @classmethod
    def setUpClass(cls) -> None:
        cls._tmp = tempfile.TemporaryDirectory(prefix="vardel-dask-resume-")
        cls.tmp = cls._tmp.name
        cls.cluster = distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                                               host="127.0.0.1", dashboard_address=None)
        cls.client = distributed.Client(cls.cluster)
        # 48 photos in 4 folders, some of them deeper: enough work for a run
        # to be stopped in the middle of it.
        cls.src = os.path.join(cls.tmp, "src")
        photo = os.path.join(cls.tmp, "photo.heic")
        fx.write_heic(photo, 640, 480, seed=7)
        cls.names = []
        for i in range(48):
            name = f"f{i % 4}/{'deep/' if i % 3 == 0 else ''}p{i:02d}.heic"
            os.makedirs(os.path.dirname(os.path.join(cls.src, name)), exist_ok=True)
            shutil.copy(photo, os.path.join(cls.src, name))
            cls.names.append(name[:-len(".heic")] + ".jpg")
        cls.reference = os.path.join(cls.tmp, "photo.jpg")
        vardel.convert(photo, cls.reference, format="jpg")

    @classmethod
    def tearDownClass(cls) -> None:
        cls.client.close()
        cls.cluster.close()
        cls._tmp.cleanup()

    def settle(self) -> None:
        """Waits until no batch runs anywhere: those of a stopped run finish
        on their workers."""
        for _ in range(600):
            running = self.client.run(lambda dask_worker: dask_worker.state.executing_count)
            if not any(running.values()):
                return
            time.sleep(0.05)
        self.fail("the workers never became idle")

    def interrupted_run(self, dst: str, manifest: str) -> bool:
        """convert_tree stopped by SIGINT once its first output is there;
        whether it was stopped before it ended."""
        inside = threading.Event()

        def handler(sig, frame):
            if inside.is_set():
                raise Interrupted()

        def watch():
            for _ in range(4000):
                if os.path.exists(os.path.join(dst, self.names[0])) or not inside.is_set():
                    break
                time.sleep(0.002)
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

        previous = signal.signal(signal.SIGINT, handler)
        watcher = threading.Thread(target=watch)
        try:
            inside.set()
            watcher.start()
            vardel.dask.convert_tree(self.client, self.src, dst, progress=False,
                                     batch_seconds=0.02, manifest=manifest)
            stopped = False
        except Interrupted:
            stopped = True
        finally:
            inside.clear()
            watcher.join()
            signal.signal(signal.SIGINT, previous)
        self.settle()
        return stopped

    def test_interrupted_run_resumes(self) -> None:
        whole = fx.read_bytes(self.reference)
        for attempt in range(3):  # until the stop lands while the run goes on
            dst = os.path.join(self.tmp, f"out-{attempt}")
            manifest = os.path.join(self.tmp, f"out-{attempt}.jsonl")
            # What a writer killed mid-write in an earlier run left.
            os.makedirs(os.path.join(dst, "f1"))
            fx.write_bytes(os.path.join(dst, "f1", ".p01.jpg.vardel-4000001-0000abcd.tmp"), b"cut")
            if not self.interrupted_run(dst, manifest):
                continue
            before = {name: ident for name, ident in identities(dst).items()
                      if not os.path.basename(name).startswith(".")}
            self.assertLess(len(before), len(self.names))
            for name in before:
                self.assertEqual(fx.read_bytes(os.path.join(dst, name)), whole, name)
            summary = vardel.dask.convert_tree(self.client, self.src, dst, progress=False,
                                               manifest=manifest)
            self.assertEqual((summary.converted, summary.skipped, summary.failed),
                             (len(self.names) - len(before), len(before), []))
            after = identities(dst)
            # Every output whole, no temporary left, none written twice.
            self.assertEqual(sorted(after), sorted(self.names))
            for name in after:
                self.assertEqual(fx.read_bytes(os.path.join(dst, name)), whole, name)
            self.assertEqual({name: after[name] for name in before}, before)
            # The manifest: the stopped run's lines (a last one may be cut),
            # then one line a photo of the second run.
            with open(manifest, encoding="utf-8") as f:
                lines = f.read().splitlines()
            rows = [json.loads(line) for line in lines[-len(self.names):]]
            self.assertEqual(sorted(os.path.relpath(r["output"], dst) for r in rows),
                             sorted(self.names))
            kinds = {r["status"] for r in rows if os.path.relpath(r["output"], dst) in before}
            self.assertEqual(kinds, {"skipped"})
            self.assertEqual({r["size"] for r in rows}, {len(whole)})
            return
        self.fail("every run ended before it could be stopped")

    def test_batches_and_the_window(self) -> None:
        dst = os.path.join(self.tmp, "window")
        most = []
        submit = vardel.dask._Run.submit

        def counting(run, jobs):
            submit(run, jobs)
            most.append(len(run.inflight))

        with mock.patch.object(vardel.dask._Run, "submit", counting):
            paths = (os.path.join(self.src, name[:-4] + ".heic") for name in self.names)
            summary = vardel.dask.convert_paths(self.client, paths, out_dir=dst, progress=False,
                                                batch_seconds=0.001, window=2)
        # A generator is read as the run goes on; the outputs of one folder
        # of paths (out_dir) are named by the photos' own names.
        self.assertEqual((summary.converted, summary.skipped, summary.failed),
                         (len(self.names), 0, []))
        self.assertEqual(sorted(os.listdir(dst)), sorted(os.path.basename(n) for n in self.names))
        self.assertLessEqual(max(most), 2)
        self.assertGreater(len(most), 2)
        for bad in [dict(window=0), dict(batch_seconds=0)]:
            with self.subTest(**bad):
                self.assertRaises(ValueError, vardel.dask.convert_paths, self.client, [],
                                  progress=False, **bad)

    def test_a_batch_does_not_convert_what_is_in_place(self) -> None:
        # _batch as a worker runs it, here in this process.
        src_dir = os.path.join(self.src, "f2") + "/"
        start = vardel.dask._start_for_files()
        cases = [
            # (overwrite, the output's age against the run's start, status, bytes after)
            (False, None, vardel.dask._CONVERTED, "new"),
            (False, +5, vardel.dask._CONVERTED, "kept"),   # an earlier attempt of the run
            (False, -60, vardel.dask._SKIPPED, "kept"),    # put there by someone else
            (True, +5, vardel.dask._CONVERTED, "kept"),
            (True, -60, vardel.dask._CONVERTED, "new"),
        ]
        for i, (overwrite, age, status, after) in enumerate(cases):
            with self.subTest(overwrite=overwrite, age=age):
                dst_dir = os.path.join(self.tmp, f"batch-{i}") + "/"
                os.makedirs(dst_dir)
                out = dst_dir + "p02.jpg"
                if age is not None:
                    fx.write_bytes(out, b"stale")
                    os.utime(out, ns=(start + age * 10**9, start + age * 10**9))
                result = vardel.dask._batch([(src_dir, dst_dir, [("p02.heic", "p02.jpg")])],
                                            "jpg", None, overwrite, (self.src, self.tmp), start,
                                            0, False, True)
                self.assertEqual(result["status"], bytes([status]))
                data = fx.read_bytes(out)
                self.assertEqual(data, b"stale" if after == "kept" else fx.read_bytes(
                    self.reference))
                self.assertEqual(result["sizes"], [len(data)])


class PoisonPlugin:
    """On every worker, also one started after a crash: the photo step ends
    the worker's process when it reaches a file named *poison.heic, as a
    crash inside a dependency would."""

    def setup(self, worker) -> None:
        original = vardel.dask._task

        def task(src, *args, **kwargs):
            if src.endswith("poison.heic"):
                os._exit(1)
            return original(src, *args, **kwargs)

        vardel.dask._task = task


@unittest.skipIf(distributed is None, MISSING if distributed is None else "")
class Crash(unittest.TestCase):
    def test_a_photo_that_kills_its_worker_fails_alone(self) -> None:
        import dask
        with tempfile.TemporaryDirectory(prefix="vardel-dask-crash-") as tmp, \
                dask.config.set({"distributed.scheduler.allowed-failures": 0}), \
                distributed.LocalCluster(n_workers=1, processes=True, threads_per_worker=1,
                                         host="127.0.0.1", dashboard_address=None) as cluster, \
                distributed.Client(cluster) as client:
            client.register_worker_plugin(PoisonPlugin())
            src, dst = os.path.join(tmp, "src"), os.path.join(tmp, "dst")
            os.makedirs(src)
            fx.write_heic(os.path.join(src, "a.heic"), 64, 48)
            names = ["a", "b", "c-poison", "d", "e"]
            for name in names[1:]:
                shutil.copy(os.path.join(src, "a.heic"), os.path.join(src, name + ".heic"))
            summary = vardel.dask.convert_tree(client, src, dst, progress=False)
            self.assertEqual((summary.converted, summary.skipped), (4, 0), summary)
            self.assertEqual([path for path, _ in summary.failed],
                             [os.path.join(src, "c-poison.heic")])
            self.assertRegex(summary.failed[0][1], "^The task failed: KilledWorker: ")
            self.assertEqual(sorted(os.listdir(dst)), ["a.jpg", "b.jpg", "d.jpg", "e.jpg"])


# A worker process's broken setup, by the worker's name: 0 has no vardel to
# import (another interpreter's site-packages), 1 cannot load the library.
BROKEN_SETUP = """
import os, sys

def dask_setup(worker):
    for name in [n for n in sys.modules if n == "vardel" or n.startswith("vardel.")]:
        del sys.modules[name]
    if worker.name == 0:
        sys.path[:] = [p for p in sys.path if not os.path.isdir(os.path.join(p, "vardel"))]
    else:
        os.environ["VARDEL_LIBRARY"] = "/nonexistent/libvardel.so"
"""


@unittest.skipIf(distributed is None, MISSING if distributed is None else "")
class Preflight(unittest.TestCase):
    def test_workers_that_cannot_convert_are_named_at_once(self) -> None:
        with tempfile.TemporaryDirectory(prefix="vardel-dask-preflight-") as tmp, \
                distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                                         host="127.0.0.1", dashboard_address=None,
                                         preload=[BROKEN_SETUP]) as cluster, \
                distributed.Client(cluster) as client:
            fx.write_heic(os.path.join(tmp, "a.heic"), 64, 48)
            workers = {worker["name"]: address for address, worker in
                       client.scheduler_info()["workers"].items()}
            started = time.monotonic()
            with self.assertRaises(vardel.dask.WorkerSetupError) as caught:
                vardel.dask.convert_tree(client, tmp, os.path.join(tmp, "out"))
            # The requirement's bound on a failing start; it takes a few
            # hundredths of a second.
            self.assertLess(time.monotonic() - started, 10)
            error = caught.exception
            self.assertEqual(sorted(error.workers), sorted(workers.values()))
            self.assertRegex(error.workers[workers[0]],
                             "^ModuleNotFoundError: No module named 'vardel' "
                             rf"\(python: {re.escape(sys.executable)}\)$")
            self.assertRegex(error.workers[workers[1]],
                             "^ImportError: vardel: cannot load '/nonexistent/libvardel.so'")
            message = str(error)
            self.assertTrue(message.startswith("vardel.dask: 2 of 2 workers cannot convert:"))
            for address in workers.values():
                self.assertIn(f"\n  {address}: ", message)
            self.assertIn(".venv/bin/python -m distributed.cli.dask_worker", message)
            self.assertIsInstance(error, RuntimeError)
            self.assertFalse(os.path.exists(os.path.join(tmp, "out")))
            # preflight=False: the photos fail one by one, with the same reason.
            summary = vardel.dask.convert_tree(client, tmp, os.path.join(tmp, "out"),
                                               progress=False, preflight=False, retries=0)
            self.assertEqual(summary.converted, 0)
            self.assertRegex(summary.failed[0][1], "^The task failed: (ModuleNotFound|Import)Error")

    def test_no_worker(self) -> None:
        with distributed.LocalCluster(n_workers=0, processes=True, host="127.0.0.1",
                                      dashboard_address=None) as cluster, \
                distributed.Client(cluster) as client:
            with self.assertRaises(vardel.dask.WorkerSetupError) as caught:
                vardel.dask.check_workers(client, timeout=0.3)
            self.assertEqual(caught.exception.workers, {})
            self.assertRegex(str(caught.exception), "^vardel.dask: no worker joined the cluster "
                             "within 0.3 s; start each worker ")


def fx_read_failure(path: str) -> str:
    return f"Failed to read HEIC file '{path}': "


if __name__ == "__main__":
    unittest.main()
