# SPDX-License-Identifier: MIT
"""test_convert.py: `vardel convert`: one file, many files in worker processes, the progress line."""

from __future__ import annotations

import json
import os
import re
import shlex
import shutil
import signal
import struct
import subprocess
import time
import unittest
import zlib
from typing import Dict, Set

import fixtures as fx
from clitest import READ_FAILURE, TIMEOUT, TOOL, UNDER_MEMCHECK, Result, ToolTest


class ConvertOne(ToolTest):
    def test_format_by_extension_or_option(self) -> None:
        cases = [
            ([], "out.png", "png"),
            ([], "out.jpg", "jpeg"),
            ([], "out.JPEG", "jpeg"),
            ([], "out.bmp", "bmp"),
            (["--format", "png"], "out.heic", "png"),
            (["-f", "png"], "noext", "png"),
            (["-f", "JPG"], "out3.jpeg", "jpeg"),
            (["--format=png"], "out4.PNG", "png"),
            (["--quality", "30"], "out5.png", "png"),
        ]
        for options, out, kind in cases:
            with self.subTest(options=options, out=out):
                self.check(self.run_tool("convert", *options, "good.heic", out), 0)
                self.assertEqual(fx.image_kind(self.path(out)), (kind, 64, 48))
        # An option that contradicts the name is refused before anything is written.
        for options, out, fmt in [(["--format", "bmp"], "out2.png", "bmp"), (["-f", "JPG"], "o.bmp", "jpg"),
                                  (["--format=png"], "out6.jpg", "png")]:
            with self.subTest(options=options, out=out):
                self.check_failure(self.run_tool("convert", *options, "good.heic", out), 2,
                                   f"vardel: convert: --format {fmt} does not match the name '{out}'\n.*\n")
                self.assertFalse(os.path.exists(self.path(out)))

    def test_quality_reaches_the_jpeg_writer(self) -> None:
        def tables(*args: str) -> bytes:
            out = self.path("q.jpg")
            self.check(self.run_tool("convert", *args, "good.heic", out), 0)
            return fx.jpeg_quant_tables(out)

        default = tables()
        self.assertEqual(tables("--quality", "90"), default)
        self.assertEqual(tables("--quality", "0"), default)
        low = tables("-q", "10")
        self.assertNotEqual(low, default)
        self.assertNotEqual(tables("--quality", "100"), default)
        out = self.path("q.photo")
        self.check(self.run_tool("convert", "--format", "jpg", "-q", "10", "good.heic", out), 0)
        self.assertEqual(fx.jpeg_quant_tables(out), low)

    def test_png_level_reaches_the_png_writer(self) -> None:
        out = self.path("l.png")

        def convert(*args: str) -> tuple:
            self.check(self.run_tool("convert", *args, "good.heic", out), 0)
            return fx.png_level_and_rows(out)

        default = convert()
        self.assertEqual(default[0], 0x9C)  # zlib's flags for level 6
        self.assertEqual(convert("--png-level", "0"), default)
        self.assertEqual(convert("--png-level=6"), default)
        for level, flags in [("1", 0x01), ("3", 0x5E), ("9", 0xDA)]:
            with self.subTest(level=level):
                got = convert("--png-level", level)
                self.assertEqual(got[0], flags)
                self.assertEqual(got[1], default[1])  # the same samples
        os.remove(out)
        range_ = "takes 1 to 9 (0 for the default)"
        for bad, why in [("10", range_), ("-1", range_), ("six", "needs a whole number")]:
            with self.subTest(bad=bad):
                result = self.run_tool("convert", "--png-level", bad, "good.heic", out)
                message = f"vardel: convert: --png-level {why}, not '{bad}'"
                self.check_failure(result, 2, re.escape(message) + "\n.*\n")
                self.assertFalse(os.path.exists(out))

    def test_quality_never_changes_the_format_by_name(self) -> None:
        # The library's rule: the extension runs from the last dot, and a dot
        # that starts the whole path starts no extension.
        os.mkdir(self.path("d"))
        # A name without one of the four extensions is refused (None).
        cases = [(".jpg", None), (".JPEG", None), ("d/.jpg", "jpeg"), ("x.y.jpg", "jpeg"),
                 ("x.jpg.png", "png"), (".bmp", None), ("d/.bmp", "bmp")]
        for out, kind in cases:
            for options in ([], ["-q", "50"]):
                with self.subTest(out=out, options=options):
                    if os.path.exists(self.path(out)):
                        os.remove(self.path(out))
                    result = self.run_tool("convert", *options, "good.heic", out)
                    if kind is None:
                        self.check_failure(result, 2, "vardel: convert: cannot tell the format of .*\n.*\n")
                        self.assertFalse(os.path.exists(self.path(out)))
                        continue
                    self.check(result, 0)
                    self.assertEqual(fx.image_kind(self.path(out)), (kind, 64, 48))

    def test_existing_output_is_replaced(self) -> None:
        out = self.path("replace.png")
        fx.write_bytes(out, b"old")
        self.check(self.run_tool("convert", "good.heic", out), 0)
        self.assertEqual(fx.image_kind(out), ("png", 64, 48))

    def test_failures_carry_the_library_message(self) -> None:
        cases = [
            ("missing.heic", "x.png", READ_FAILURE.format("missing.heic") + ".+"),
            ("notes.txt", "x.png", READ_FAILURE.format("notes.txt") + ".+"),
            ("cut.heic", "x.png", READ_FAILURE.format("cut.heic") + ".+"),
            ("folder", "x.png", READ_FAILURE.format("folder") + "not a regular file"),
            ("good.heic", "nodir/x.png", "Failed writing PNG output file 'nodir/x.png': No such file or directory"),
            ("good.heic", "nodir/x.jpg", "Failed writing JPEG output file 'nodir/x.jpg': No such file or directory"),
            ("good.heic", "nodir/x.bmp", "Failed writing BMP output file 'nodir/x.bmp': No such file or directory"),
        ]
        for source, out, message in cases:
            with self.subTest(source=source, out=out):
                result = self.run_tool("convert", source, out)
                self.check_failure(result, 1, f"vardel: {re.escape(source)}: {message}\n")
                self.assertFalse(os.path.exists(self.path("x.png")))


class Beside(ToolTest):
    """--beside: each output in its source's folder, by the rules of -o."""

    def test_outputs_beside_their_sources(self) -> None:
        os.makedirs(self.path("trip", "day2"))
        fx.write_heic(self.path("trip", "a.heic"), 40, 30, seed=1)
        fx.write_heic(self.path("trip", "day2", "b.HEIC"), 24, 16, seed=2)
        fx.write_heic(self.path("trip", "day2", "c.jpg"), 32, 24, seed=3)  # a HEIC under a JPEG name
        photos = ["trip/a.heic", "trip/day2/b.HEIC", "trip/day2/c.jpg"]
        before = {p: fx.read_bytes(self.path(p)) for p in photos}
        result = self.run_tool("convert", "--beside", "--silent", *photos)
        # c.jpg's output is c.jpg itself: it is there, so it is kept.
        self.check(result, 0)
        self.assertEqual(fx.image_kind(self.path("trip", "a.jpg")), ("jpeg", 40, 30))
        self.assertEqual(fx.image_kind(self.path("trip", "day2", "b.jpg")), ("jpeg", 24, 16))
        self.check(self.run_tool("convert", "--beside", "--silent", "-f", "png", *photos), 0)
        self.assertEqual(fx.image_kind(self.path("trip", "day2", "b.png")), ("png", 24, 16))
        self.assertEqual(fx.image_kind(self.path("trip", "day2", "c.png")), ("png", 32, 24))
        # Even told to overwrite, a source is never written over.
        result = self.run_tool("convert", "--beside", "--overwrite", "--silent", *photos)
        self.assertEqual(result.status, 1, result)
        self.assertRegex(result.stderr, r"^vardel: trip/day2/c\.jpg: .*'trip/day2/c\.jpg' is a HEIF file; "
                                        r"it is not replaced\n$")
        self.assertEqual({p: fx.read_bytes(self.path(p)) for p in photos}, before)


class ConvertMany(ToolTest):
    GOOD = ["a.heic", "b.HEIF", "holiday.final.heic", "photo", "sub/a2.heic"]

    @classmethod
    def setUpClass(cls) -> None:
        super().setUpClass()
        os.mkdir(cls.path("sub"))
        # Each input has its own size, so that a swapped output shows.
        for i, name in enumerate(cls.GOOD):
            fx.write_heic(cls.path(name), 16 + 8 * i, 12 + 2 * i, seed=i)
        shutil.copy(cls.path("good.heic"), cls.path("sub", "a.heic"))

    def size_of(self, name: str) -> tuple:
        i = self.GOOD.index(name)
        return 16 + 8 * i, 12 + 2 * i

    def outputs(self, directory: str) -> Dict[str, bytes]:
        found = {}
        for root, _, files in os.walk(self.path(directory)):
            for name in files:
                full = os.path.join(root, name)
                found[os.path.relpath(full, self.path(directory))] = fx.read_bytes(full)
        return found

    def test_parallel_runs_match_the_sequential_run(self) -> None:
        inputs = ["a.heic", "notes.txt", "b.HEIF", "missing.heic", "holiday.final.heic",
                  "cut.heic", "photo", "folder", "sub/a.heic", "sub/a2.heic"]
        expected_stderr = "".join([
            "vardel: notes.txt: " + READ_FAILURE.format("notes.txt") + ".+\n",
            "vardel: missing.heic: " + READ_FAILURE.format("missing.heic") + ".+\n",
            "vardel: cut.heic: " + READ_FAILURE.format("cut.heic") + ".+\n",
            "vardel: folder: " + READ_FAILURE.format("folder") + "not a regular file\n",
            # sub/a.heic would write out/a.jpg as a.heic does: it fails, whoever finishes first.
            "vardel: sub/a.heic: 'out[14]/a.jpg' is already the output of 'a.heic'\n",
            "5 converted, 5 failed, 0 skipped\n",
        ])
        runs = {}
        for jobs in ["1", "4"]:
            with self.subTest(jobs=jobs):
                result = self.run_tool("convert", "-o", "out" + jobs, "-j", jobs, *inputs)
                self.check_failure(result, 1, expected_stderr)
                runs[jobs] = (result.stderr.replace("out" + jobs, "out"), self.outputs("out" + jobs))
        self.assertEqual(runs["1"], runs["4"])
        names = {"a.jpg": "a.heic", "b.jpg": "b.HEIF", "holiday.final.jpg": "holiday.final.heic",
                 "photo.jpg": "photo", "a2.jpg": "sub/a2.heic"}
        self.assertEqual(set(runs["4"][1]), set(names))
        for out, source in names.items():
            self.assertEqual(fx.image_kind(self.path("out4", out)), ("jpeg", *self.size_of(source)))

    def test_formats_and_output_directory(self) -> None:
        for fmt, ext, kind in [("png", "png", "png"), ("bmp", "bmp", "bmp"), ("jpeg", "jpg", "jpeg")]:
            with self.subTest(fmt=fmt):
                out = os.path.join("made", "for", fmt)
                result = self.run_tool("convert", "--silent", "--format", fmt, "-o", out,
                                       "a.heic", "b.HEIF")
                self.check(result, 0)
                self.assertEqual(sorted(os.listdir(self.path(out))), [f"a.{ext}", f"b.{ext}"])
                self.assertEqual(fx.image_kind(self.path(out, f"b.{ext}")), (kind, *self.size_of("b.HEIF")))
        self.check(self.run_tool("convert", "-o", "notes.txt", "a.heic"), 1,
                   stderr="vardel: notes.txt: not a directory\n")

    def test_existing_outputs_are_skipped_unless_overwrite(self) -> None:
        inputs = ["a.heic", "b.HEIF", "photo"]
        self.check(self.run_tool("convert", "-o", "keep", *inputs), 0,
                   stderr="3 converted, 0 failed, 0 skipped\n")
        earlier = self.path("keep", "b.jpg")
        fx.write_bytes(earlier, b"earlier result")
        os.remove(self.path("keep", "photo.jpg"))
        self.check(self.run_tool("convert", "-o", "keep", "-j", "3", *inputs), 0, stderr=(
            "2 outputs were already there and kept (-v names them, --overwrite replaces them)\n"
            "1 converted, 0 failed, 2 skipped\n"))
        os.remove(self.path("keep", "photo.jpg"))
        self.check(self.run_tool("convert", "-v", "-o", "keep", "-j", "3", *inputs), 0, stderr=(
            "vardel: a.heic: skipped: 'keep/a.jpg' exists (--overwrite replaces it)\n"
            "vardel: b.HEIF: skipped: 'keep/b.jpg' exists (--overwrite replaces it)\n"
            "1 converted, 0 failed, 2 skipped\n"))
        self.check(self.run_tool("convert", "--quiet", "-o", "keep", *inputs), 0, stderr=(
            "3 outputs were already there and kept (-v names them, --overwrite replaces them)\n"
            "0 converted, 0 failed, 3 skipped\n"))
        self.check(self.run_tool("convert", "--silent", "-o", "keep", *inputs), 0, stderr="")
        self.assertEqual(fx.read_bytes(earlier), b"earlier result")
        self.check(self.run_tool("convert", "--overwrite", "-o", "keep", *inputs), 0,
                   stderr="3 converted, 0 failed, 0 skipped\n")
        self.assertEqual(fx.image_kind(earlier), ("jpeg", *self.size_of("b.HEIF")))

    def test_overwrite_never_replaces_a_photo(self) -> None:
        os.mkdir(self.path("safe"))
        shutil.copy(self.path("good.heic"), self.path("safe", "a.jpg"))  # a photo under a JPEG name
        result = self.run_tool("convert", "--overwrite", "-o", "safe", "a.heic", "b.HEIF")
        self.check(result, 1, stderr=("vardel: a.heic: 'safe/a.jpg' is a HEIF file; it is not replaced\n"
                                      "1 converted, 1 failed, 0 skipped\n"))
        self.assertEqual(fx.read_bytes(self.path("safe", "a.jpg")), fx.read_bytes(self.path("good.heic")))

    def test_quiet_keeps_only_the_failures(self) -> None:
        result = self.run_tool("convert", "--silent", "-o", "quiet", "-j", "2", "a.heic", "notes.txt")
        self.check_failure(result, 1, "vardel: notes.txt: " + READ_FAILURE.format("notes.txt") + ".+\n")

    def test_a_worker_that_dies_costs_at_most_its_file(self) -> None:
        inputs = [f"many{i}.heic" for i in range(60)]
        for name in inputs:
            shutil.copy(self.path("a.heic"), self.path(name))
        tool = subprocess.Popen([TOOL, "convert", "-o", "killed", "-j", "3", *inputs], cwd=self.tmp,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            # Kill one worker as soon as there is one; whether it was busy or
            # idle, the run goes on with a replacement and accounts for every file.
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and tool.poll() is None:
                workers = children_of(tool.pid)
                if workers:
                    os.kill(workers[0], signal.SIGKILL)
                    break
            stdout, stderr = tool.communicate(timeout=TIMEOUT)
        finally:
            tool.kill()
        text = stderr.decode()
        died = "vardel: many\\d+\\.heic: worker process was killed by signal 9 \\(Killed\\)\n"
        if tool.returncode == 0:
            self.assertEqual(text, "60 converted, 0 failed, 0 skipped\n")
        else:
            self.assertRegex(text, "^" + died + "59 converted, 1 failed, 0 skipped\n$")
        self.assertEqual(stdout, b"")
        left = sorted(os.listdir(self.path("killed")))
        if tool.returncode == 0:
            self.assertEqual(len(left), 60)
        else:
            # A worker killed after it renamed its output into place, before its
            # result reached the tool, leaves that output whole; never a part of
            # one, and never a temporary.
            killed = re.search(r"many(\d+)\.heic", text).group(1)
            self.assertEqual([n for n in left if not n.endswith(".jpg")], [])
            self.assertIn(len(left), (59, 60))
            if len(left) == 60:
                self.assertEqual(fx.image_kind(self.path("killed", f"many{killed}.jpg"))[0], "jpeg")


def children_of(pid: int) -> list:
    """The processes whose parent is 'pid', from /proc."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                # The name in parentheses may hold spaces; the parent follows the state.
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


class Progress(ToolTest):
    """The progress line, under a pseudo-terminal made by script(1)."""

    @classmethod
    def setUpClass(cls) -> None:
        super().setUpClass()
        for i in range(6):
            shutil.copy(cls.path("good.heic"), cls.path(f"p{i}.heic"))

    def run_on_terminal(self, *args: str) -> Result:
        script = shutil.which("script")
        if script is None:
            self.fail("script(1) not found: install util-linux (scripts/setup.sh)")
        command = " ".join(shlex.quote(a) for a in [TOOL, *args])
        proc = subprocess.run([script, "-qec", command, "/dev/null"], cwd=self.tmp,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)
        return Result(proc)

    def test_progress_line_on_a_terminal_only(self) -> None:
        inputs = [f"p{i}.heic" for i in range(6)] + ["notes.txt"]
        result = self.run_on_terminal("convert", "-o", "tty", "-j", "2", *inputs)
        self.assertEqual(result.status, 1, result)
        screen = result.stdout  # the terminal carries stdout and stderr
        self.assertIn("\r[0/7]   0%", screen)
        self.assertRegex(screen, r"\r\[7/7\] 100%  \d+\.\d files/s  0:00 left")
        # A failure is printed above the line, which is drawn again after it.
        self.assertRegex(screen, r"\r +\rvardel: notes\.txt: Failed to read HEIC file 'notes\.txt': [^\r]+\r\n\r\[")
        self.assertTrue(screen.endswith("\r6 converted, 1 failed, 0 skipped\r\n"), result)

        quiet = self.run_on_terminal("convert", "--silent", "-o", "tty-quiet", *inputs)
        self.assertEqual(quiet.status, 1, quiet)
        self.assertRegex(quiet.stdout, r"^vardel: notes\.txt: Failed to read HEIC file [^\r]+\r\n$")

        single = self.run_on_terminal("convert", "p0.heic", "single.png")
        self.check(single, 0, stdout="")

    @unittest.skipIf(UNDER_MEMCHECK, "a 64-megapixel decode under valgrind outlasts the run's bound")
    def test_the_share_done_is_by_pixels(self) -> None:
        # Four small photos, then one of 64 megapixels: with four of five
        # files done, almost all of the work is still to come.
        fx.testkit_make("grid", self.path("big.heic"), "--size", "8192x8192", "--tile", "1024x1024")
        inputs = [f"p{i}.heic" for i in range(4)] + ["big.heic"]
        result = self.run_on_terminal("convert", "-o", "weighed", "-j", "1", *inputs)
        self.assertEqual(result.status, 0, result)
        frames = re.findall(r"\r\[4/5\] +(\d+)%", result.stdout)
        self.assertTrue(frames, result)
        self.assertTrue(all(int(share) < 5 for share in frames), frames)
        self.assertRegex(result.stdout, r"\r\[5/5\] 100%")

    def test_no_progress_when_stderr_is_not_a_terminal(self) -> None:
        result = self.run_tool("convert", "-o", "pipe", "-j", "2", "p0.heic", "p1.heic")
        self.check(result, 0, stderr="2 converted, 0 failed, 0 skipped\n")


XMP = (b"<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'>"
       b"<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
       b"xmlns:dc='http://purl.org/dc/elements/1.1/' dc:format='image/heic'/></rdf:RDF></x:xmpmeta>"
       b"<?xpacket end='w'?>")


def icc_profile() -> bytes:
    """A small well-formed ICC profile: a header and one text tag."""
    text = b"text\0\0\0\0Vardel\0\0"
    header = bytearray(128)
    header[0:4] = struct.pack(">I", 128 + 4 + 12 + len(text))
    header[8:12] = b"\x02\x10\x00\x00"
    header[12:24] = b"mntrRGB XYZ "
    header[36:40] = b"acsp"
    return bytes(header) + struct.pack(">I4sII", 1, b"cprt", 144, len(text)) + text


def png_with_metadata(exif: bytes, xmp: Optional[str] = None) -> bytes:
    """A PNG with eXIf, an XMP iTXt chunk and an iCCP chunk."""
    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    plain = fx.png_bytes(40, 30, exif=exif)
    packet = XMP if xmp is None else xmp.encode()
    extra = (chunk(b"iTXt", b"XML:com.adobe.xmp\0\0\0\0\0" + packet) +
             chunk(b"iCCP", b"test\0\0" + zlib.compress(icc_profile())))
    return plain[:33] + extra + plain[33:]  # right after IHDR


def xmp_of(path: str) -> str:
    """The XMP packet of a JPEG, PNG or (through a PNG the tool writes) HEIC file."""
    data = fx.read_bytes(path)
    if data.startswith(b"\xff\xd8"):
        for marker, payload in fx.jpeg_segments(data):
            if marker == 0xE1 and payload.startswith(b"http://ns.adobe.com/xap/1.0/\0"):
                return payload[29:].decode()
        return ""
    if not data.startswith(b"\x89PNG"):
        png = path + ".xmp.png"
        subprocess.run([TOOL, "convert", path, png], check=True, capture_output=True, timeout=TIMEOUT)
        return xmp_of(png)
    pos = 8
    while pos + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"iTXt" and body.startswith(b"XML:com.adobe.xmp\0"):
            rest = body[len(b"XML:com.adobe.xmp\0"):]
            compressed = rest[0] == 1
            text = rest[2:].split(b"\0", 2)[2]  # past the language and translated keyword
            return (zlib.decompress(text) if compressed else text).decode()
        pos += 12 + length
    return ""


def metadata_kinds(path: str) -> Set[str]:
    """Which of EXIF, XMP and ICC a JPEG or PNG file carries, by its segments or chunks."""
    data = fx.read_bytes(path)
    found = set()
    if data.startswith(b"\xff\xd8"):
        for marker, payload in fx.jpeg_segments(data):
            if marker == 0xE1 and payload.startswith(b"Exif\0\0"):
                found.add("EXIF")
            elif marker == 0xE1 and payload.startswith(b"http://ns.adobe.com/xap/1.0/\0"):
                found.add("XMP")
            elif marker == 0xE2 and payload.startswith(b"ICC_PROFILE\0"):
                found.add("ICC")
        return found
    pos = 8
    while pos + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"eXIf":
            found.add("EXIF")
        elif kind == b"iTXt" and body.startswith(b"XML:com.adobe.xmp\0"):
            found.add("XMP")
        elif kind == b"iCCP":
            found.add("ICC")
        pos += 12 + length
    return found


def exiftool_groups(path: str) -> Set[str]:
    """The metadata groups exiftool reads in the file (EXIF, XMP, ICC_Profile)."""
    done = subprocess.run(["exiftool", "-j", "-G", path], capture_output=True, timeout=TIMEOUT, check=True)
    (tags,) = json.loads(done.stdout)
    return {key.split(":")[0] for key in tags} & {"EXIF", "XMP", "ICC_Profile"}


class Photo(ToolTest):
    """What convert keeps of a photo, and what --strip, --depth and the times do."""

    @classmethod
    def setUpClass(cls) -> None:
        super().setUpClass()
        exif = fx.tiff_ifd0({271: "VardelCam", 274: 1})
        fx.write_bytes(cls.path("meta.png"), png_with_metadata(exif))
        done = subprocess.run([TOOL, "encode", "meta.png", "meta.heic"], cwd=cls.tmp, capture_output=True,
                              timeout=TIMEOUT)
        if done.returncode != 0:
            raise RuntimeError(done.stderr.decode())

    def test_metadata_kept_unless_strip(self) -> None:
        everything = {"EXIF", "XMP", "ICC"}
        cases = [([], "out.jpg", everything), ([], "out.png", everything), ([], "out.bmp", set()),
                 # The colour profile is part of the picture: --strip keeps it.
                 (["--strip"], "out.jpg", {"ICC"}), (["--strip"], "out.png", {"ICC"}),
                 (["--strip", "--depth", "8"], "out.png", {"ICC"}), (["-q", "70"], "out.jpg", everything),
                 (["--strip=all"], "out.jpg", set()), (["--strip=all"], "out.png", set()),
                 (["--strip=metadata"], "out.jpg", {"ICC"}), (["--strip=location"], "out.jpg", everything)]
        have_exiftool = shutil.which("exiftool") is not None
        for options, out, kinds in cases:
            with self.subTest(options=options, out=out):
                # What a BMP cannot carry is said.
                said = ("vardel: meta.heic: warning: a BMP carries no metadata: the EXIF data, XMP and "
                        "colour profile were left out\n") if out.endswith(".bmp") else ""
                self.check(self.run_tool("convert", *options, "meta.heic", out), 0, stderr=said)
                self.assertEqual(fx.image_kind(self.path(out)), (out[-3:].replace("jpg", "jpeg"), 40, 30))
                if out.endswith(".bmp"):
                    continue
                self.assertEqual(metadata_kinds(self.path(out)), kinds)
                if have_exiftool:
                    expected = {"ICC_Profile" if k == "ICC" else k for k in kinds}
                    self.assertEqual(exiftool_groups(self.path(out)), expected)
        # The same options through -o give the same bytes.
        for options in ([], ["--strip"]):
            with self.subTest(many=options):
                self.check(self.run_tool("convert", "--silent", *options, "-o", "many", "--overwrite",
                                         "meta.heic"), 0)
                self.check(self.run_tool("convert", *options, "meta.heic", "one.jpg"), 0)
                self.assertEqual(fx.read_bytes(self.path("many", "meta.jpg")), fx.read_bytes(self.path("one.jpg")))

    def test_sixteen_bit_png_from_a_ten_bit_source(self) -> None:
        corpus = os.environ.get("VARDEL_CORPUS_DIR", "")
        source = os.path.join(corpus, "heic", "RGB_10__29x100.heif")
        if not corpus or not os.path.isfile(source):
            self.skipTest(f"no 10-bit corpus file at '{source}' (VARDEL_CORPUS_DIR)")
        for options, depth in [([], 16), (["--depth", "source"], 16), (["--depth", "8"], 8), (["--strip"], 16)]:
            with self.subTest(options=options):
                out = self.path("deep.png")
                self.check(self.run_tool("convert", *options, source, out), 0)
                self.assertEqual(fx.read_bytes(out)[24], depth)  # IHDR's bit depth
        self.check(self.run_tool("convert", "--depth", "8", source, "deep.jpg"), 0)
        self.assertEqual(fx.image_kind(self.path("deep.jpg")), ("jpeg", 29, 100))

    def test_outputs_get_their_sources_times(self) -> None:
        old = (1_000_000_000, 1_234_567_890_123_456_789)  # atime, mtime in ns
        src = self.path("timed.heic")
        shutil.copy(self.path("meta.heic"), src)
        os.utime(src, ns=old)
        os.makedirs(self.path("timed-tree", "sub"))
        shutil.copy(src, self.path("timed-tree", "sub", "t.heic"))
        os.utime(self.path("timed-tree", "sub", "t.heic"), ns=old)
        cases = [
            (["convert", "timed.heic", "t1.jpg"], "t1.jpg", True),
            (["convert", "--no-keep-times", "timed.heic", "t2.jpg"], "t2.jpg", False),
            (["convert", "-o", "td", "--silent", "timed.heic"], "td/timed.jpg", True),
            (["convert", "-o", "td2", "--silent", "--no-keep-times", "timed.heic"], "td2/timed.jpg", False),
            (["convert", "-r", "timed-tree", "-o", "tt", "--silent"], "tt/sub/t.jpg", True),
            (["convert", "-", "t3.png"], "t3.png", False),  # standard input has no time
            (["encode", "meta.png", "t4.heic"], "t4.heic", None),
            (["encode", "--no-keep-times", "timed.heic.png", "t5.heic"], "t5.heic", False),
        ]
        shutil.copy(self.path("meta.png"), self.path("timed.heic.png"))
        os.utime(self.path("timed.heic.png"), ns=old)
        os.utime(self.path("meta.png"), ns=old)
        for args, out, kept in cases:
            with self.subTest(args=args):
                with open(src, "rb") as stdin:
                    proc = subprocess.run([TOOL, *args], cwd=self.tmp, stdin=stdin, capture_output=True,
                                          timeout=TIMEOUT)
                self.assertEqual(proc.returncode, 0, proc)
                st = os.stat(self.path(out))
                if kept is False:
                    self.assertNotEqual(st.st_mtime_ns, old[1])
                else:
                    self.assertEqual(st.st_mtime_ns, old[1])
        # Standard output has no time either, and the run still succeeds.
        self.check(self.run_tool("convert", "timed.heic", "-"), 0, stdout=None)

    def test_strip_location_leaves_out_only_the_gps_fields(self) -> None:
        gps = {0x0001: "N", 0x0002: [(48, 1), (51, 1), (2400, 100)], 0x0003: "E",
               0x0004: [(2, 1), (21, 1), (700, 100)]}
        block = fx.tiff_block({271: "Acme", 274: 1}, {0x9003: "2024:06:01 12:30:45"}, gps)
        xmp = ('<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF '
               'xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description '
               'xmlns:exif="http://ns.adobe.com/exif/1.0/" exif:GPSLatitude="48,51.4N" '
               'exif:DateTimeOriginal="2024-06-01T12:30:45">\n'
               '  <exif:GPSLongitude>2,21.12E</exif:GPSLongitude>\n'
               '</rdf:Description></rdf:RDF></x:xmpmeta>')
        kept_xmp = xmp.replace(' exif:GPSLatitude="48,51.4N"', "").replace(
            "\n  <exif:GPSLongitude>2,21.12E</exif:GPSLongitude>", "")
        fx.write_bytes(self.path("placed.png"), png_with_metadata(block, xmp=xmp))
        self.check(self.run_tool("encode", "placed.png", "placed.heic"), 0)
        full = json.loads(self.run_tool("exif", "--all", "--bare", "placed.heic").stdout)
        self.assertEqual(full["GPSLatitude"], 48.8566666666667)
        for command, source, out in [("convert", "placed.heic", "shared.jpg"),
                                     ("convert", "placed.heic", "shared.png"),
                                     ("encode", "placed.png", "shared.heic")]:
            with self.subTest(command=command, out=out):
                self.check(self.run_tool(command, "--strip=location", source, out), 0)
                report = json.loads(self.run_tool("exif", "--all", "--bare", out).stdout)
                self.assertEqual({k: v for k, v in full.items() if not k.startswith("GPS")}, report)
                self.assertEqual(xmp_of(self.path(out)), kept_xmp)
        self.check_failure(self.run_tool("convert", "--strip=gps", "placed.heic", "x.jpg"), 2,
                           "vardel: convert: --strip takes location or all, not 'gps'\n.*\n")

    def test_time_capture_gives_the_photos_own_time(self) -> None:
        source_time = 1_234_567_890_123_456_789  # what a photo without a usable date keeps
        june = 1717245045  # 2024-06-01 12:30:45 UTC
        photos = [
            # name, Exif IFD fields, the output's time in ns
            ("east.heic", {0x9003: "2024:06:01 12:30:45", 0x9011: "+02:00", 0x9291: "25"},
             (june - 7200) * 10**9 + 250_000_000),
            ("west.heic", {0x9003: "2024:06:01 12:30:45", 0x9011: "-05:30"}, (june + 19800) * 10**9),
            ("utc.heic", {0x9003: "2024:06:01 12:30:45"}, june * 10**9),  # no offset: UTC
            ("unknown-zone.heic", {0x9003: "2024:06:01 12:30:45", 0x9011: "   :  "}, june * 10**9),
            ("zeros.heic", {0x9003: "0000:00:00 00:00:00"}, source_time),  # the camera did not know
            ("blank.heic", {0x9003: "                   "}, source_time),
            ("feb30.heic", {0x9003: "2023:02:30 10:00:00"}, source_time),
            ("no-date.heic", {0x8827: 100}, source_time),
        ]
        for name, fields, _ in photos:
            fx.write_heic(self.path(name), 32, 24, exif=fx.tiff_block({271: "Acme"}, fields))
            os.utime(self.path(name), ns=(source_time, source_time))
        fx.write_heic(self.path("none.heic"), 32, 24)
        os.utime(self.path("none.heic"), ns=(source_time, source_time))
        photos.append(("none.heic", {}, source_time))
        names = [name for name, _, _ in photos]
        self.check(self.run_tool("convert", "--time", "capture", "-o", "cap", "--silent", *names), 0)
        for name, _, when in photos:
            with self.subTest(name=name):
                self.assertEqual(os.stat(self.path("cap", name[:-5] + ".jpg")).st_mtime_ns, when)
        # One file, standard input, and encode from a JPEG whose EXIF says when.
        self.check(self.run_tool("convert", "--time", "capture", "east.heic", "one.jpg"), 0)
        self.assertEqual(os.stat(self.path("one.jpg")).st_mtime_ns, photos[0][2])
        with open(self.path("west.heic"), "rb") as stdin:
            proc = subprocess.run([TOOL, "convert", "--time", "capture", "-", "piped.jpg"], cwd=self.tmp,
                                  stdin=stdin, capture_output=True, timeout=TIMEOUT)
        self.assertEqual(proc.returncode, 0, proc)
        self.assertEqual(os.stat(self.path("piped.jpg")).st_mtime_ns, photos[1][2])
        self.check(self.run_tool("encode", "--time", "capture", "one.jpg", "back.heic"), 0)
        self.assertEqual(os.stat(self.path("back.heic")).st_mtime_ns, photos[0][2])
        # source is the default; now leaves the time of writing.
        self.check(self.run_tool("convert", "--time", "source", "east.heic", "src.jpg"), 0)
        self.assertEqual(os.stat(self.path("src.jpg")).st_mtime_ns, source_time)
        self.check(self.run_tool("convert", "--time", "now", "east.heic", "now.jpg"), 0)
        self.assertGreater(os.stat(self.path("now.jpg")).st_mtime_ns, source_time // 1000)
        for command in ("convert", "encode"):
            with self.subTest(command=command):
                self.check_failure(self.run_tool(command, "--time", "taken", "east.heic", "x.jpg"), 2,
                                   f"vardel: {command}: --time takes capture, source or now, not 'taken'\n.*\n")

    def test_encode_keeps_the_source_metadata_unless_strip(self) -> None:
        for options, kinds in [([], {"EXIF", "XMP", "ICC"}), (["--strip"], set())]:
            with self.subTest(options=options):
                self.check(self.run_tool("encode", *options, "meta.png", "e.heic"), 0)
                self.check(self.run_tool("convert", "e.heic", "e.png"), 0)
                found = metadata_kinds(self.path("e.png"))
                # A HEIF file without a profile still describes its colours
                # (nclx), and that description comes back as a profile.
                self.assertEqual(found - {"ICC"}, kinds - {"ICC"})
                if kinds:
                    self.assertIn("ICC", found)
                exif = json.loads(self.run_tool("exif", "--bare", "e.heic").stdout)
                self.assertEqual(exif.get("Make"), "VardelCam" if kinds else None)


class LeftOut(ToolTest):
    """A colour profile that is no profile is left out of the output, and said."""

    WARNING = "warning: the colour profile is not a valid ICC profile and was left out\n"

    def test_a_profile_of_noise_is_named_and_left_out(self) -> None:
        fx.testkit_make("heic", self.path("noise.heic"), "--icc-noise", "4000")
        for args, out in ((["noise.heic", "one.jpg"], "one.jpg"), (["noise.heic", "one.png"], "one.png"),
                          (["--silent", "-o", "many", "noise.heic"], "many/noise.jpg")):
            with self.subTest(args=args):
                self.check(self.run_tool("convert", *args), 0,
                           stderr="vardel: noise.heic: " + self.WARNING)
                self.assertNotIn("ICC", metadata_kinds(self.path(out)))

    def test_an_iccp_that_inflates_to_16_mib_of_noise(self) -> None:
        def chunk(kind: bytes, data: bytes) -> bytes:
            return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
        packed = zlib.compress(bytes(16 << 20), 9)
        self.assertLess(len(packed), 20000)
        plain = fx.png_bytes(40, 30)
        fx.write_bytes(self.path("bomb.png"), plain[:33] + chunk(b"iCCP", b"x\0\0" + packed) + plain[33:])
        self.check(self.run_tool("encode", "bomb.png", "bomb.heic"), 0,
                   stderr="vardel: bomb.png: " + self.WARNING)
        # Nothing was carried: converting the result back has nothing to say.
        self.check(self.run_tool("convert", "bomb.heic", "back.png"), 0)
        self.assertNotIn("ICC", metadata_kinds(self.path("back.png")))



DEPTH = "urn:mpeg:hevc:2015:auxid:2"
GAIN_MAP = "urn:com:apple:photo:2020:aux:hdrgainmap"


class EveryImage(ToolTest):
    """--image, --all-images and --aux: every image and plane of a file."""

    @classmethod
    def setUpClass(cls) -> None:
        super().setUpClass()
        fx.write_heic(cls.path("three.heic"), 64, 48, images=3)
        fx.write_heic(cls.path("planes.heic"), 64, 48,
                      planes=[f"{DEPTH}:64x64:10", f"{GAIN_MAP}:128x64:8"])

    def test_all_images_numbers_the_outputs_in_file_order(self) -> None:
        self.check(self.run_tool("convert", "--all-images", "three.heic", "set.png"), 0)
        self.assertEqual([fx.image_kind(self.path(f"set-{k}.png")) for k in (1, 2, 3)],
                         [("png", 64, 48), ("png", 32, 32), ("png", 32, 32)])
        self.assertFalse(os.path.exists(self.path("set.png")))
        # A file of one image keeps its one name; -o numbers only collections.
        self.check(self.run_tool("convert", "--all-images", "good.heic", "one.jpg"), 0)
        self.assertEqual(fx.image_kind(self.path("one.jpg")), ("jpeg", 64, 48))
        result = self.run_tool("convert", "--all-images", "--quiet", "-o", "out", "three.heic",
                               "good.heic")
        self.check(result, 0, stderr="4 converted, 0 failed, 0 skipped\n")
        self.assertEqual(sorted(os.listdir(self.path("out"))),
                         ["good.jpg", "three-1.jpg", "three-2.jpg", "three-3.jpg"])
        # Run again: each numbered output is kept as any output is.
        result = self.run_tool("convert", "--all-images", "--quiet", "-o", "out", "three.heic")
        self.check(result, 0, stderr=None)
        self.assertIn("3 outputs were already there", result.stderr)

    def test_image_chooses_one_and_the_primary_warns_of_the_others(self) -> None:
        self.check(self.run_tool("convert", "--image", "3", "three.heic", "third.png"), 0)
        self.assertEqual(fx.image_kind(self.path("third.png")), ("png", 32, 32))
        self.check(self.run_tool("convert", "three.heic", "primary.png"), 0,
                   stderr="vardel: three.heic: warning: the file holds 2 more images: only the "
                          "primary image is written\n")
        self.check_failure(self.run_tool("convert", "--image", "4", "three.heic", "x.png"), 1,
                           "vardel: three.heic: Failed choosing image 4 of 'three.heic': the file "
                           "holds 3 images\n")
        for args, message in [
            (["--image", "0"], "--image needs 1 or more"),
            (["--image", "2", "--all-images"], "--image and --all-images: choose one"),
            (["--all-images", "-"], "--all-images writes several files: it needs named IN and OUT"),
            (["--aux", "-"], "--aux writes files beside OUT: it needs a named OUT"),
        ]:
            with self.subTest(args=args):
                out = args.pop() if args[-1] == "-" else "x.png"
                self.check_failure(self.run_tool("convert", *args, "three.heic", out), 2,
                                   f"vardel: convert: {re.escape(message)}\n.*\n")
        self.assertFalse(os.path.exists(self.path("x.png")))

    def test_an_hdr_photo_is_ultra_hdr_unless_sdr(self) -> None:
        corpus = os.environ.get("VARDEL_CORPUS_DIR", "")
        pug = os.path.join(corpus, "heic", "pug.heic")
        if not corpus or not os.path.isfile(pug):
            self.skipTest(f"no gain-map photo at '{pug}' (VARDEL_CORPUS_DIR)")
        self.check(self.run_tool("convert", pug, "hdr.jpg"), 0, stderr=None)
        self.check(self.run_tool("convert", "--sdr", pug, "sdr.jpg"), 0, stderr=None)
        tags = json.loads(subprocess.run(
            ["exiftool", "-j", "-MPF:NumberOfImages", "-XMP-hdrgm:Version", self.path("hdr.jpg"),
             self.path("sdr.jpg")], capture_output=True, check=True, timeout=TIMEOUT).stdout)
        self.assertEqual([(t.get("NumberOfImages"), t.get("Version")) for t in tags],
                         [(2, 1.0), (None, None)])
        info = json.loads(self.run_tool("info", "--bare", pug).stdout)
        self.assertEqual((info["images"][0]["hdr"], info["images"][0]["headroom"]),
                         ("gainmap", 3.4822))

    def test_aux_writes_each_plane_beside_the_output(self) -> None:
        self.check(self.run_tool("convert", "--aux", "planes.heic", "photo.jpg"), 0)
        self.assertEqual(fx.image_kind(self.path("photo.jpg")), ("jpeg", 64, 48))
        tags = json.loads(subprocess.run(
            ["exiftool", "-j", "-PNG:all", self.path("photo.depth.png"),
             self.path("photo.gainmap.png")], capture_output=True, check=True,
            timeout=TIMEOUT).stdout)
        self.assertEqual([(t["ImageWidth"], t["ImageHeight"], t["BitDepth"], t["ColorType"],
                           t["AuxiliaryType"]) for t in tags],
                         [(64, 64, 16, "Grayscale", DEPTH), (128, 64, 8, "Grayscale", GAIN_MAP)])
        # Without --aux the planes are named, and none is written.
        self.check(self.run_tool("convert", "planes.heic", "bare.jpg"), 0,
                   stderr=f"vardel: planes.heic: warning: the depth map was left out; the "
                          f"auxiliary image {GAIN_MAP} was left out\n")
        self.assertFalse(os.path.exists(self.path("bare.depth.png")))
        # With -o each output's planes go beside it in OUTDIR.
        self.check(self.run_tool("convert", "--aux", "--quiet", "-o", "planes", "planes.heic"), 0,
                   stderr="1 converted, 0 failed, 0 skipped\n")
        self.assertEqual(sorted(os.listdir(self.path("planes"))),
                         ["planes.depth.png", "planes.gainmap.png", "planes.jpg"])

if __name__ == "__main__":
    unittest.main()
