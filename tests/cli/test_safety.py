# SPDX-License-Identifier: MIT
"""test_safety.py: the tool never loses or fakes a photo: OUT refusals, '-',
a full disk, kills and signals mid-run."""

from __future__ import annotations

import hashlib
import os
import random
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest
from typing import Dict, List

import fixtures as fx
from clitest import TIMEOUT, TOOL, ToolTest

TEMP = re.compile(r"^\..*\.vardel-\d+-.*\.tmp$")


def digests(folder: str) -> Dict[str, str]:
    return {name: hashlib.sha256(fx.read_bytes(os.path.join(folder, name))).hexdigest()
            for name in sorted(os.listdir(folder)) if os.path.isfile(os.path.join(folder, name))}


def temporaries(folder: str) -> List[str]:
    return [n for n in os.listdir(folder) if TEMP.match(n)]


def wait_for_group(pgid: int) -> None:
    """Until every process of the group has ended (zombies count as ended)."""
    while True:
        alive = False
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[2]) == pgid and fields[0] != "Z":
                alive = True
        if not alive:
            return
        time.sleep(0.01)


class Refusals(ToolTest):
    def test_outputs_that_would_lose_a_photo(self) -> None:
        shutil.copy(self.path("good.heic"), self.path("second.heic"))
        shutil.copy(self.path("good.heic"), self.path("photo.jpg"))  # HEIC under a JPEG name
        os.symlink("good.heic", self.path("link.png"))
        two = "'good.heic' and 'second.heic' are both HEIC files: use -o DIR to convert several files"
        cases = [
            (["convert", "good.heic", "second.heic"], two),
            (["convert", "good.heic", "good.heic"], "'good.heic' is the input file itself"),
            (["convert", "good.heic", "photo.jpg"], "'photo.jpg' holds a HEIF image: refusing to write over it"),
            (["convert", "notes.txt", "photo.jpg"], "'photo.jpg' holds a HEIF image: refusing to write over it"),
            (["convert", "notes.txt", "second.heic"], "'second.heic' is a HEIF file; it is not replaced"),
            (["convert", "good.heic", "link.png"], "'link.png' is the input file itself"),
            (["thumbnail", "good.heic", "good.heic"], "'good.heic' is the input file itself"),
            (["thumbnail", "good.heic", "second.heic"],
             "'good.heic' and 'second.heic' are both HEIC files: a HEIC file is never replaced"),
            (["thumbnail", "notes.txt", "photo.jpg"], "'photo.jpg' holds a HEIF image: refusing to write over it"),
            (["convert", "good.heic", "out.webp"], "cannot tell the format of 'out.webp' .*"),
            (["convert", "good.heic", "out.gif"], "cannot tell the format of 'out.gif' .*"),
            (["convert", "good.heic", "noext"], "cannot tell the format of 'noext' .*"),
            (["thumbnail", "good.heic", "t.webp"], "cannot tell the format of 't.webp' .*"),
        ]
        before = digests(self.path())
        for args, message in cases:
            with self.subTest(args=args):
                self.check_failure(self.run_tool(*args), 2,
                                   f"vardel: {args[0]}: {message}\nTry 'vardel {args[0]} --help'.\n")
        self.assertEqual(digests(self.path()), before)
        for name in ["out.webp", "out.gif", "noext", "t.webp"]:
            self.assertFalse(os.path.exists(self.path(name)))

    def test_the_same_file_by_another_name(self) -> None:
        os.link(self.path("notes.txt"), self.path("hard.png"))
        self.check_failure(self.run_tool("convert", "notes.txt", "hard.png"), 2,
                           "vardel: convert: 'hard.png' is the input file itself\n.*\n")

    def test_a_pipe_planted_under_an_output_name(self) -> None:
        # With --overwrite too: the run neither writes into the pipe (and
        # waits for a reader for ever) nor replaces it.
        out = self.path("planted")
        os.makedirs(out)
        os.mkfifo(os.path.join(out, "good.jpg"))
        result = self.run_tool("convert", "-o", "planted", "--overwrite", "good.heic")
        self.check_failure(result, 1, "vardel: good.heic: Failed writing JPEG output file 'planted/good.jpg': "
                                      r"it is not a regular file \(see VARDEL_WRITE_SPECIAL\)\n"
                                      "0 converted, 1 failed, 0 skipped\n")
        self.assertTrue(stat.S_ISFIFO(os.lstat(os.path.join(out, "good.jpg")).st_mode))
        self.assertEqual(temporaries(out), [])


class StandardStreams(ToolTest):
    def run_piped(self, args: List[str], stdin: bytes = b"", stdout=subprocess.PIPE):
        return subprocess.run([TOOL, *args], cwd=self.tmp, input=stdin, stdout=stdout,
                              stderr=subprocess.PIPE, timeout=TIMEOUT)

    def test_dash_is_standard_output_and_input(self) -> None:
        heic = fx.read_bytes(self.path("good.heic"))
        cases = [(["convert", "good.heic", "-"], "jpeg"), (["convert", "-f", "png", "good.heic", "-"], "png"),
                 (["convert", "-", "-"], "jpeg"), (["convert", "-", "in.bmp"], None),
                 (["thumbnail", "good.heic", "-"], "jpeg"), (["thumbnail", "-f", "bmp", "-", "-"], "bmp")]
        for args, kind in cases:
            with self.subTest(args=args):
                target = self.path("x.out")
                with open(target, "wb") as out:
                    proc = self.run_piped(args, heic, stdout=out)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertFalse(os.path.exists(self.path("-")))
                if kind is None:
                    self.assertEqual(fx.image_kind(self.path("in.bmp"))[0], "bmp")
                else:
                    self.assertEqual(fx.image_kind(target)[0], kind)

    def test_a_full_standard_output_fails(self) -> None:
        with open("/dev/full", "wb") as full:
            proc = self.run_piped(["convert", "good.heic", "-"], stdout=full)
        self.assertEqual(proc.returncode, 1)
        self.assertRegex(proc.stderr.decode(), "^vardel: good.heic: Failed writing to standard output: "
                                               "No space left on device\n$")


class FullDisk(ToolTest):
    def test_no_partial_output_and_no_false_skip(self) -> None:
        disk = self.path("disk")
        os.mkdir(disk)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=200k", "tmpfs", disk],
                          capture_output=True).returncode != 0:
            self.skipTest("cannot mount a tmpfs here")
        try:
            fx.write_heic(self.path("big.heic"), 640, 480)
            fx.write_bytes(os.path.join(disk, "old.png"), b"old")
            single = self.run_tool("convert", "big.heic", "disk/old.png")
            self.check_failure(single, 1, "vardel: big.heic: Failed writing PNG output file 'disk/old.png': "
                                          "No space left on device\n")
            self.assertEqual(fx.read_bytes(os.path.join(disk, "old.png")), b"old")
            for n in range(3):
                shutil.copy(self.path("big.heic"), self.path(f"p{n}.heic"))
            args = ["convert", "-o", "disk", "-f", "png", "--silent", "p0.heic", "p1.heic", "p2.heic"]
            for run in range(2):  # the second run must not skip what the first left
                with self.subTest(run=run):
                    result = self.run_tool(*args)
                    self.assertEqual(result.status, 1, result)
                    self.assertIn("No space left on device", result.stderr)
                    self.assertNotIn("skipped", result.stderr)
                    self.assertEqual(sorted(os.listdir(disk)), ["old.png"])
        finally:
            subprocess.run(["umount", "-l", disk])


class Interruptions(ToolTest):
    COUNT = 240

    @classmethod
    def setUpClass(cls) -> None:
        super().setUpClass()
        os.mkdir(cls.path("src"))
        for seed in range(4):
            fx.write_heic(cls.path(f"seed{seed}.heic"), 64, 48, seed=seed)
        for i in range(cls.COUNT):
            shutil.copy(cls.path(f"seed{i % 4}.heic"), cls.path("src", f"p{i:03}.heic"))
        cls.sources = sorted(cls.path("src", n) for n in os.listdir(cls.path("src")))
        clean = cls.path("clean")
        proc = subprocess.run([TOOL, "convert", "-o", clean, "-f", "png", "--silent", *cls.sources],
                              capture_output=True, timeout=TIMEOUT)
        assert proc.returncode == 0, proc.stderr
        cls.clean = digests(clean)

    def start(self, out: str, stderr=subprocess.DEVNULL) -> subprocess.Popen:
        return subprocess.Popen([TOOL, "convert", "-o", out, "-f", "png", "-j", "4", "--silent", *self.sources],
                                stdout=subprocess.DEVNULL, stderr=stderr, start_new_session=True)

    def test_killed_runs_then_a_full_run(self) -> None:
        before = digests(self.path("src"))
        out = self.path("killed")
        rng = random.Random(7)
        for _ in range(20):
            proc = self.start(out)
            time.sleep(rng.uniform(0.0, 0.15))
            proc.kill()
            proc.wait()
            wait_for_group(proc.pid)
            # Whatever is there under an output's name is whole.
            for name, digest in digests(out).items() if os.path.isdir(out) else []:
                if not TEMP.match(name):
                    self.assertEqual(digest, self.clean[name], name)
        proc = self.start(out)
        self.assertEqual(proc.wait(timeout=TIMEOUT), 0)
        self.assertEqual(temporaries(out), [])
        self.assertEqual(digests(out), self.clean)
        self.assertEqual(digests(self.path("src")), before)

    def test_one_file_sweeps_what_a_killed_run_left_beside_it(self) -> None:
        out = self.path("one.png")
        # A temporary of a process that no longer runs, as kill -9 leaves it.
        dead = subprocess.Popen(["true"])
        dead.wait()
        left = self.path(f".one.png.vardel-{dead.pid}-0123abcd.tmp")
        with open(left, "wb") as f:
            f.write(b"half a PNG")
        proc = subprocess.run([TOOL, "convert", "--silent", self.sources[0], out],
                              capture_output=True, timeout=TIMEOUT)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertFalse(os.path.exists(left))
        self.assertTrue(os.path.exists(out))

    def test_a_stop_signal_ends_the_workers(self) -> None:
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                out = self.path(f"stopped-{sig.name}")
                proc = self.start(out, stderr=subprocess.PIPE)
                while not os.path.isdir(out) or len(os.listdir(out)) < 3:
                    time.sleep(0.005)
                os.kill(proc.pid, sig)
                _, err = proc.communicate(timeout=TIMEOUT)
                self.assertEqual(proc.returncode, -sig)
                # The last word says what was done and what was not.
                said = re.fullmatch(r"interrupted by (SIG\w+): (\d+) finished, (\d+) stopped, (\d+) not started\n",
                                    err.decode().splitlines(keepends=True)[-1])
                self.assertIsNotNone(said, err)
                self.assertEqual(said.group(1), sig.name)
                self.assertEqual(sum(int(n) for n in said.groups()[1:]), self.COUNT, err)
                listing = sorted(os.listdir(out))
                time.sleep(2)
                self.assertEqual(sorted(os.listdir(out)), listing)
                self.assertEqual(temporaries(out), [])
                self.assertLess(len(listing), self.COUNT)


if __name__ == "__main__":
    unittest.main()
