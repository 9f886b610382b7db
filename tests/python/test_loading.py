# SPDX-License-Identifier: MIT
"""test_loading.py: loading the library, the signature table against the header, the message slot."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from typing import Dict

import vardel
from bindingtest import READ_FAILURE, BindingTest

TIMEOUT = 120


def header_exports() -> Dict[str, int]:
    """Each function the public header exports, with its number of parameters."""
    with open(os.environ["VARDEL_HEADER"]) as f:
        text = f.read()
    found = {}
    for name, params in re.findall(r"VARDEL_API\s+[\w\s\*]*?\b(vardel_\w+)\(([^)]*)\);", text):
        found[name] = 0 if params.strip() == "void" else params.count(",") + 1
    return found


class Loading(unittest.TestCase):
    def import_in_child(self, env: Dict[str, str]) -> subprocess.CompletedProcess:
        code = "import vardel; print(vardel.LIBRARY); vardel.to_png('missing.heic', 'x.png')"
        return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                              text=True, timeout=TIMEOUT)

    def test_library_from_the_environment_or_the_soname(self) -> None:
        self.assertEqual(vardel.LIBRARY, os.environ["VARDEL_LIBRARY"])
        env = dict(os.environ)
        del env["VARDEL_LIBRARY"]
        env["LD_LIBRARY_PATH"] = os.path.dirname(os.environ["VARDEL_LIBRARY"])
        child = self.import_in_child(env)
        self.assertEqual(child.stdout, "libvardel.so.1\n")
        self.assertIn("vardel.VardelFileNotFoundError: " + READ_FAILURE.format("missing.heic"), child.stderr)

    def test_a_missing_library_is_an_import_error(self) -> None:
        env = dict(os.environ, VARDEL_LIBRARY=os.path.join(os.sep, "nonexistent", "libvardel.so"))
        child = self.import_in_child(env)
        self.assertNotEqual(child.returncode, 0)
        self.assertIn("ImportError: vardel: cannot load '/nonexistent/libvardel.so'", child.stderr)
        self.assertIn("VARDEL_LIBRARY", child.stderr)

    def test_the_library_must_be_of_the_packages_major_version(self) -> None:
        self.assertEqual(vardel._lib.vardel_version().decode(), vardel.__version__)
        cc = shutil.which("cc")
        if cc is None:
            self.skipTest("no C compiler to build a stand-in library")
        with tempfile.TemporaryDirectory() as tmp:
            stand_ins = {"2.0.0": "libvardel-2.so", "0.9.1": "libvardel-0.so"}
            for version, name in stand_ins.items():
                source = os.path.join(tmp, name + ".c")
                with open(source, "w") as f:
                    f.write(f'const char *vardel_version(void) {{ return "{version}"; }}\n')
                subprocess.run([cc, "-shared", "-fPIC", "-o", os.path.join(tmp, name), source], check=True)
            cases = [(os.path.join(tmp, "libvardel-2.so"), "is libvardel 2.0.0; this package needs libvardel 1.x"),
                     (os.path.join(tmp, "libvardel-0.so"), "is libvardel 0.9.1; this package needs libvardel 1.x"),
                     ("libc.so.6", "does not tell its version; this package needs libvardel 1.x")]
            for library, said in cases:
                with self.subTest(library):
                    child = self.import_in_child(dict(os.environ, VARDEL_LIBRARY=library))
                    self.assertNotEqual(child.returncode, 0)
                    self.assertIn(f"ImportError: vardel: {library!r} {said}", child.stderr)

    def test_signatures_match_the_header(self) -> None:
        exports = header_exports()
        self.assertEqual(len(exports), 31, exports)
        table = {name: len(argtypes) for name, (_, argtypes, _) in vardel._SIGNATURES.items()}
        self.assertEqual(table, exports)

    def test_package_version_is_the_project_version(self) -> None:
        self.assertEqual(vardel.__version__, os.environ["VARDEL_VERSION"])
        self.assertEqual(vardel._SONAME, "libvardel.so." + vardel.__version__.split(".")[0])


class MessageSlot(BindingTest):
    def test_last_error_init_and_cleanup(self) -> None:
        self.assertEqual(vardel.last_error(), "")
        self.assertFails(lambda: vardel.to_png(self.path("missing.heic"), self.path("x.png")),
                         "vardel_to_png", re.escape(READ_FAILURE.format(self.path("missing.heic"))) + ".+")
        vardel.init()
        self.assertEqual(vardel.last_error(), "")
        self.assertRaises(vardel.VardelError, vardel.to_bmp, self.path("notes.txt"), self.path("x.bmp"))
        self.assertIsNone(vardel.cleanup())
        self.assertEqual(vardel.last_error(), "")
        vardel.to_png(self.path("good.heic"), self.path("x.png"))
        self.assertEqual(vardel.last_error(), "")

    def test_a_cut_message_is_still_text(self) -> None:
        # The library cuts messages at 255 bytes, here wherever it falls in a
        # run of two-byte characters; the odd offset puts it inside one.
        name = self.path("\u00e9" * 200 + ".heic")
        if len(os.fsencode(self.path(""))) % 2 == 1:
            name = self.path("x" + "\u00e9" * 200 + ".heic")
        with self.assertRaises(vardel.VardelError) as caught:
            vardel.to_png(name, self.path("x.png"))
        raw = (b"Failed to read HEIC file '" + os.fsencode(name))[:255]
        self.assertEqual(caught.exception.message, raw.decode("utf-8", "replace"))


if __name__ == "__main__":
    unittest.main()
