# SPDX-License-Identifier: MIT
"""test_tree.py: `vardel convert -r SRCDIR -o OUTDIR`: a folder tree into a mirrored one."""

from __future__ import annotations

import os
import shutil
import subprocess
import time
import unittest
from typing import Dict, List

import fixtures as fx
from clitest import READ_FAILURE, TIMEOUT, TOOL, UNDER_MEMCHECK, ToolTest

# Names a tree of photos really has: spaces, a newline, bytes that are not UTF-8.
ODD = [b"with space.heic", b"new\nline.heic", b"caf\xe9.heic"]


def tree_outputs(root: bytes) -> Dict[bytes, bytes]:
    """Every file below 'root' by its path relative to it, with its bytes."""
    found = {}
    for folder, _, files in os.walk(root):
        for name in files:
            full = os.path.join(folder, name)
            found[os.path.relpath(full, root)] = fx.read_bytes(full)
    return found


class Tree(ToolTest):
    @classmethod
    def setUpClass(cls) -> None:
        super().setUpClass()
        src = os.fsencode(cls.path("src"))
        os.makedirs(os.path.join(src, b"a", b"b", b"c"))
        os.mkdir(os.path.join(src, b"empty"))
        # Each photo has its own size and seed, so that a swapped output shows.
        cls.photos: List[bytes] = [b"top.heic", b"a/IMG_1.HEIC", b"a/b/no extension",
                                   b"a/b/c/deep.heif"] + [b"a/" + n for n in ODD]
        for i, rel in enumerate(cls.photos):
            fx.write_heic(os.path.join(src, rel), 16 + 4 * i, 12 + 2 * i, seed=i)
        # Not photos, whatever their names say.
        fx.write_bytes(os.path.join(src, b"a", b"notes.heic"), b"not an image\n")
        fx.write_bytes(os.path.join(src, b"a", b"b", b"readme.txt"), b"text\n")

    def src(self, *parts: bytes) -> bytes:
        return os.path.join(os.fsencode(self.path("src")), *parts)

    def expected_outputs(self, ext: bytes = b".jpg") -> List[bytes]:
        outs = []
        for rel in self.photos:
            stem = rel.rsplit(b".", 1)[0] if b"." in os.path.basename(rel) else rel
            outs.append(stem + ext)
        return sorted(outs)

    def test_tree_is_mirrored_and_matches_the_flat_mode(self) -> None:
        for jobs in ["1", "4"]:
            with self.subTest(jobs=jobs):
                out = b"mirror" + jobs.encode()
                result = self.run_tool("convert", "-j", jobs, "-r", "src", "-o", out)
                self.check(result, 0, stderr=f"{len(self.photos)} converted, 0 failed, 0 skipped, 1 not HEIC\n")
                outputs = tree_outputs(os.path.join(os.fsencode(self.tmp), out))
                self.assertEqual(sorted(outputs), self.expected_outputs())
                # Only folders that hold an output are made.
                self.assertFalse(os.path.exists(os.path.join(os.fsencode(self.tmp), out, b"empty")))
        for i, rel in enumerate(self.photos):
            with self.subTest(photo=rel):
                flat = os.fsencode(self.path("flat" + str(i)))
                self.check(self.run_tool("convert", "--silent", "-o", flat, self.src(rel)), 0)
                (name,) = os.listdir(flat)
                out = os.path.join(os.path.dirname(rel), name)
                self.assertEqual(fx.read_bytes(os.path.join(flat, name)),
                                 fx.read_bytes(os.path.join(os.fsencode(self.tmp), b"mirror4", out)))
                self.assertEqual(fx.image_kind(os.path.join(flat, name)), ("jpeg", 16 + 4 * i, 12 + 2 * i))

    def test_private_photos_stay_private(self) -> None:
        # A 0600 photo in a 0700 album: the output and its mirrored folder
        # are no wider, whatever the umask lets through; others keep the
        # usual bits.
        album = os.path.join(self.path("private"), "album")
        os.makedirs(album)
        fx.write_heic(os.path.join(album, "secret.heic"), 16, 12)
        fx.write_heic(os.path.join(self.path("private"), "open.heic"), 16, 12)
        os.chmod(os.path.join(album, "secret.heic"), 0o600)
        os.chmod(album, 0o700)
        old = os.umask(0o022)
        try:
            self.check(self.run_tool("convert", "--silent", "-r", "private", "-o", "shared"), 0)
            self.check(self.run_tool("convert", "--silent", "-o", "flat", os.path.join(album, "secret.heic")), 0)
        finally:
            os.umask(old)
        modes = {rel: os.stat(self.path(rel)).st_mode & 0o777
                 for rel in ["shared/album", "shared/album/secret.jpg", "shared/open.jpg", "flat/secret.jpg"]}
        self.assertEqual(modes, {"shared/album": 0o700, "shared/album/secret.jpg": 0o600,
                                 "shared/open.jpg": 0o644, "flat/secret.jpg": 0o600})

    def test_a_link_inside_the_output_folder_is_never_followed(self) -> None:
        # OUTDIR/a planted as a link to a folder outside it: every photo
        # below src/a fails, and nothing lands outside OUTDIR.
        outside = self.path("not-the-output")
        os.makedirs(os.path.join(self.path("linked"), "x"))
        os.mkdir(outside)
        os.symlink(outside, os.path.join(self.path("linked"), "a"))
        result = self.run_tool("convert", "-r", "src", "-o", "linked")
        self.assertEqual(result.status, 1, result)
        below_a = [p for p in self.photos if p.startswith(b"a/")]
        self.assertEqual(result.stderr.count("'linked/a' is a symbolic link: no output goes through one"),
                         len(below_a), result)
        self.assertIn(f"{len(self.photos) - len(below_a)} converted, {len(below_a)} failed, 0 skipped",
                      result.stderr)
        self.assertEqual(os.listdir(outside), [])

    def test_rerun_skips_everything_and_overwrite_redoes_it(self) -> None:
        self.check(self.run_tool("convert", "--format", "png", "-r", "src/", "-o", "again"), 0,
                   stderr=f"{len(self.photos)} converted, 0 failed, 0 skipped, 1 not HEIC\n")
        before = tree_outputs(os.fsencode(self.path("again")))
        second = self.run_tool("convert", "-v", "--format", "png", "-r", "src", "-o", "again", "-j", "3")
        self.assertEqual(second.status, 0, second)
        lines = second.stderr.split("vardel: ")[1:]
        self.assertEqual(len(lines), len(self.photos), second)
        for line in lines:
            self.assertRegex(line, r"^src/[^\0]*: skipped: 'again/[^\0]*' exists \(--overwrite replaces it\)\n")
        self.assertTrue(second.stderr.endswith(f"0 converted, 0 failed, {len(self.photos)} skipped, 1 not HEIC\n"))
        self.assertEqual(tree_outputs(os.fsencode(self.path("again"))), before)
        third = self.run_tool("convert", "--silent", "--overwrite", "--format", "png", "-r", "src", "-o", "again")
        self.check(third, 0)
        self.assertEqual(tree_outputs(os.fsencode(self.path("again"))), before)

    def test_failures_are_reported_per_file(self) -> None:
        bad = self.path("bad")
        os.makedirs(os.path.join(bad, "sub"))
        fx.write_bytes(os.path.join(bad, "sub", "cut.heic"), fx.read_bytes(self.path("cut.heic")))
        fx.write_heic(os.path.join(bad, "sub", "fine.heic"))
        # A file in the way of an output folder.
        os.mkdir(self.path("bad-out"))
        fx.write_bytes(self.path("bad-out", "sub"), b"in the way")
        fx.write_bytes(os.path.join(bad, "top.heic"), fx.read_bytes(self.path("good.heic")))
        result = self.run_tool("convert", "-r", "bad", "-o", "bad-out")
        self.check_failure(result, 1, "".join([
            "vardel: bad/sub/cut.heic: cannot make the folder 'bad-out/sub': .+\n",
            "vardel: bad/sub/fine.heic: cannot make the folder 'bad-out/sub': .+\n",
            "1 converted, 2 failed, 0 skipped\n"]))
        os.remove(self.path("bad-out", "sub"))
        result = self.run_tool("convert", "-v", "-r", "bad", "-o", "bad-out")
        self.check_failure(result, 1, "".join([
            "vardel: bad/sub/cut.heic: " + READ_FAILURE.format("bad/sub/cut.heic") + ".+\n",
            "vardel: bad/top.heic: skipped: 'bad-out/top.jpg' exists \\(--overwrite replaces it\\)\n",
            "1 converted, 1 failed, 1 skipped\n"]))
        self.assertEqual(sorted(os.listdir(self.path("bad-out", "sub"))), ["fine.jpg"])

    def test_dot_names_are_walked_only_with_hidden(self) -> None:
        root = self.path("dotted")
        os.makedirs(os.path.join(root, ".cache"))
        fx.write_heic(os.path.join(root, "seen.heic"))
        fx.write_heic(os.path.join(root, ".hidden.heic"))
        fx.write_heic(os.path.join(root, ".cache", "inside.heic"))
        self.check(self.run_tool("convert", "--silent", "-r", "dotted", "-o", "dotted-out"), 0)
        self.assertEqual(sorted(tree_outputs(os.fsencode(self.path("dotted-out")))), [b"seen.jpg"])
        self.check(self.run_tool("convert", "--silent", "--hidden", "-r", "dotted", "-o", "dotted-all"), 0)
        self.assertEqual(sorted(tree_outputs(os.fsencode(self.path("dotted-all")))),
                         [b".cache/inside.jpg", b".hidden.jpg", b"seen.jpg"])

    def test_symbolic_links(self) -> None:
        root = self.path("links")
        os.makedirs(os.path.join(root, "album", "inner"))
        os.mkdir(self.path("elsewhere"))
        fx.write_heic(self.path("elsewhere", "private.heic"))
        fx.write_heic(os.path.join(root, "album", "real.heic"), 20, 10)
        links = {
            "album/inner/up": "../..",           # a loop back to the top
            "album/inner/self": ".",             # a loop onto its own folder
            "away": "../elsewhere",              # a folder out of the tree
            "away.heic": "../elsewhere/private.heic",  # a file out of the tree
            "abs.heic": self.path("elsewhere", "private.heic"),
            "best.heic": "album/real.heic",     # a file inside: followed
            "view": "album",                    # a folder inside: walked once
            "view2": "album",                   # ... and not a second time
            "dangling.heic": "missing.heic",
            "ring1": "ring2",
            "ring2": "ring1",
        }
        for name, target in links.items():
            os.symlink(target, os.path.join(root, name))
        result = self.run_tool("convert", "-r", "links", "-o", "links-out")
        self.check(result, 0, stderr="".join([
            "vardel: links/abs.heic: skipped: the link leads out of 'links'\n",
            "vardel: links/album/inner/self: skipped: the link leads back to a folder it lies in\n",
            "vardel: links/album/inner/up: skipped: the link leads back to a folder it lies in\n",
            "vardel: links/away: skipped: the link leads out of 'links'\n",
            "vardel: links/away.heic: skipped: the link leads out of 'links'\n",
            "vardel: links/ring1: skipped: a loop of symbolic links\n",
            "vardel: links/ring2: skipped: a loop of symbolic links\n",
            "vardel: links/view/inner/self: skipped: the link leads back to a folder it lies in\n",
            "vardel: links/view/inner/up: skipped: the link leads back to a folder it lies in\n",
            "vardel: links/view2: skipped: its folder was already walked through another link\n",
            "3 converted, 0 failed, 10 skipped\n"]))
        self.assertEqual(sorted(tree_outputs(os.fsencode(self.path("links-out")))),
                         [b"album/real.jpg", b"best.jpg", b"view/real.jpg"])

    def test_output_folder_inside_the_tree_is_never_walked(self) -> None:
        root = self.path("inside")
        os.makedirs(os.path.join(root, "out"))
        fx.write_heic(os.path.join(root, "one.heic"))
        # A photo already in the output folder, and a link leading into it.
        fx.write_heic(os.path.join(root, "out", "kept.heic"))
        os.symlink("out", os.path.join(root, "to-out"))
        for run in range(2):
            with self.subTest(run=run):
                result = self.run_tool("convert", "--silent", "-v", "-r", "inside", "-o", "inside/out")
                self.check_failure(result, 0, "" if run == 0 else
                                   "vardel: inside/one.heic: skipped: .*\n")
                self.assertEqual(sorted(os.listdir(os.path.join(root, "out"))), ["kept.heic", "one.jpg"])

    def test_usage_errors(self) -> None:
        cases = [
            (["-r", "src"], "-r SRCDIR needs -o OUTDIR"),
            (["-r", "src", "-o", "x", "good.heic"], "-r SRCDIR takes no other input files"),
            (["-r", "src", "-o", "src/"], "'src/' is the folder being converted: choose another output folder"),
            (["-r", "src", "-o", "x", "--depth", "12"], "--depth takes 8 or source, not '12'"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.check(self.run_tool("convert", *args), 2,
                           stderr=f"vardel: convert: {message}\nTry 'vardel convert --help'.\n")
        self.check(self.run_tool("convert", "-r", "notes.txt", "-o", "x"), 1,
                   stderr="vardel: notes.txt: not a directory\n")
        self.check_failure(self.run_tool("convert", "-r", "missing", "-o", "x"), 1,
                           "vardel: missing: cannot open the folder: No such file or directory\n")


class Swaps(ToolTest):
    """A folder of SRC swapped for a link out of it between the walk and the
    conversions: nothing outside SRC is read."""

    def test_a_folder_swapped_for_a_link_out_of_the_tree(self) -> None:
        src, outside = self.path("src"), self.path("outside")
        for root, size in ((src, (320, 240)), (outside, (160, 120))):
            os.makedirs(os.path.join(root, "sub"))
            for i in range(6):
                fx.write_heic(os.path.join(root, "sub", f"p{i}.heic"), *size, seed=i)
        os.chmod(outside, 0o700)
        for name in os.listdir(os.path.join(outside, "sub")):
            os.chmod(os.path.join(outside, "sub", name), 0o600)
        real, swapped = os.path.join(src, "sub"), os.path.join(src, "sub.real")
        refused = 0
        for round_ in range(10 if UNDER_MEMCHECK else 200):
            dst = self.path(f"dst{round_}")
            proc = subprocess.Popen([TOOL, "convert", "-r", src, "-o", dst, "--silent", "-j", "1"],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            # The walk is over once a worker writes; then the folder becomes a link.
            began = time.monotonic()
            while proc.poll() is None and not (os.path.isdir(os.path.join(dst, "sub"))
                                               and os.listdir(os.path.join(dst, "sub"))):
                if time.monotonic() - began > TIMEOUT:
                    break
            os.rename(real, swapped)
            os.symlink(os.path.join(outside, "sub"), real)
            _, err = proc.communicate(timeout=TIMEOUT)
            os.remove(real)
            os.rename(swapped, real)
            self.assertIn(proc.returncode, (0, 1), err)
            for line in err.decode("utf-8", "replace").splitlines():
                # Or, in the instant between the rename and the link, gone.
                self.assertRegex(line, r"^vardel: .*: (not converted: it is no longer the file the walk "
                                 r"found \(moved or replaced\)|cannot open it: No such file or directory)$")
                refused += 1
            for name in os.listdir(os.path.join(dst, "sub")):
                self.assertEqual(fx.image_kind(os.path.join(dst, "sub", name)), ("jpeg", 320, 240),
                                 f"round {round_}: {name} was read from outside the tree")
            shutil.rmtree(dst)
        # The swap did fall between the walk and the conversions.
        self.assertGreater(refused, 0)


if __name__ == "__main__":
    unittest.main()
