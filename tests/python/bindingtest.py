# SPDX-License-Identifier: MIT
"""bindingtest.py: what the binding's test files share: a directory of fixtures and the loaded module.

The test files (test_*.py) are run by ctest with VARDEL_LIBRARY (the built
library), VARDEL_HEADER, VARDEL_VERSION, and bindings/python and tests/python
on PYTHONPATH.
"""

from __future__ import annotations

import os

import fixtures as fx
import vardel

READ_FAILURE = "Failed to read HEIC file '{0}': "


class BindingTest(fx.FixtureDirTest):
    """A fresh directory with good.heic (64 x 48), notes.txt, cut.heic
    (judged HEIC, unreadable) and folder/, shared by one class's tests."""

    prefix = "vardel-py-"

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
