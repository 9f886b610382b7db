"""bindingtest.py: what the binding's test files share: a directory of fixtures and the loaded module.

The test files (test_*.py) are run by ctest with VARDEL_LIBRARY (the built
library), VARDEL_HEADER, VARDEL_VERSION, and bindings/python and tests/python
on PYTHONPATH.
"""

from __future__ import annotations

import os
import tempfile
import unittest

import fixtures as fx
import vardel

READ_FAILURE = "Failed to read HEIC file '{0}': "


class BindingTest(unittest.TestCase):
    """A fresh directory with good.heic (64 x 48), notes.txt, cut.heic
    (judged HEIC, unreadable) and folder/, shared by one class's tests."""

    maxDiff = None
    tmp: str

    @classmethod
    def setUpClass(cls) -> None:
        cls._tmp = tempfile.TemporaryDirectory(prefix="vardel-py-")
        cls.tmp = cls._tmp.name
        fx.write_heic(cls.path("good.heic"))
        fx.write_bytes(cls.path("notes.txt"), b"not an image\n")
        fx.write_bytes(cls.path("cut.heic"), fx.read_bytes(cls.path("good.heic"))[:300])
        os.mkdir(cls.path("folder"))

    @classmethod
    def tearDownClass(cls) -> None:
        cls._tmp.cleanup()

    @classmethod
    def path(cls, *names: str) -> str:
        return os.path.join(cls.tmp, *names)

    def setUp(self) -> None:
        vardel.init()

    def assertFails(self, call, function: str, pattern: str) -> vardel.VardelError:  # noqa: N802
        """'call' raises VardelError from 'function' with a message matching 'pattern' whole."""
        with self.assertRaises(vardel.VardelError) as caught:
            call()
        error = caught.exception
        self.assertEqual(error.function, function)
        self.assertRegex(error.message, "^" + pattern + "$")
        self.assertEqual(str(error), error.message)
        self.assertEqual(vardel.last_error(), error.message)
        return error
