# SPDX-License-Identifier: MIT
"""test_typing.py: mypy --strict passes the package, the README's examples, and the
return types that follow dst; run when mypy is installed (Debian's mypy)."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import tempfile
import unittest

SOURCE = (os.environ.get("VARDEL_SOURCE")
          or os.path.join(os.path.dirname(__file__), os.pardir, os.pardir))
PACKAGE = os.path.join(SOURCE, "bindings", "python")
CONFIG = os.path.join(PACKAGE, "pyproject.toml")
MYPY = shutil.which("mypy")
TIMEOUT = 300

# What a caller writes: each annotation holds only where the return type
# follows dst.
OVERLOADS = '''\
import vardel
data = open("IMG_0001.heic", "rb").read()
jpeg: bytes = vardel.convert(data, format="jpg")
png: bytes = vardel.convert("IMG_0001.heic", None, "png")
heif: bytes = vardel.encode(jpeg)
written: None = vardel.convert(data, "IMG_0001.jpg", overwrite=True)
encoded: None = vardel.encode("IMG_0001.png", "IMG_0001.heic")
report: "dict[str, object]" = vardel.info(data)
try:
    vardel.convert("IMG_0001.heic", "IMG_0001.jpg")
except FileExistsError as kept:
    print(kept.filename)
except vardel.VardelFileNotFoundError as missing:
    print(missing.errno, missing.message, missing.function)
'''
# ...and where it does not.
WRONG = '''\
import vardel
written: bytes = vardel.convert("IMG_0001.heic", "IMG_0001.jpg")
'''


def readme_examples() -> str:
    with open(os.path.join(SOURCE, "README.md")) as f:
        return "\n".join(re.findall(r"^```python\n(.*?)^```", f.read(), re.S | re.M))


@unittest.skipIf(MYPY is None, "mypy is not installed (Debian: apt-get install mypy)")
class Typing(unittest.TestCase):
    @classmethod
    def setUpClass(cls) -> None:
        # One cache for the class's runs, none left in the source tree.
        cls.cache = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls) -> None:
        cls.cache.cleanup()

    def mypy(self, *args: str) -> subprocess.CompletedProcess:
        env = dict(os.environ, MYPYPATH=PACKAGE)
        command = [MYPY, "--config-file", CONFIG, "--cache-dir", self.cache.name, "--strict", *args]
        return subprocess.run(command, cwd=PACKAGE, env=env, capture_output=True, text=True,
                              timeout=TIMEOUT)

    def check_snippet(self, text: str, *flags: str) -> subprocess.CompletedProcess:
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "snippet.py")
            with open(path, "w") as f:
                f.write(text)
            return self.mypy(*flags, path)

    def test_the_package_is_strict_clean(self) -> None:
        result = self.mypy("-p", "vardel")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_the_readme_examples_are_strict_clean(self) -> None:
        examples = readme_examples()
        self.assertIn("vardel.convert(", examples)
        # distributed (the Dask example) carries no annotations of its own.
        result = self.check_snippet(examples, "--allow-untyped-calls")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_the_return_type_follows_dst(self) -> None:
        result = self.check_snippet(OVERLOADS)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        result = self.check_snippet(WRONG)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn('Incompatible types in assignment (expression has type "None", '
                      'variable has type "bytes")', result.stdout)


if __name__ == "__main__":
    unittest.main()
