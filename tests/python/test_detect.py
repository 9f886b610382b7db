# SPDX-License-Identifier: MIT
"""test_detect.py: is_heic() answers True or False and never touches the message."""

from __future__ import annotations

import pathlib
import unittest

import vardel
from bindingtest import BindingTest


class IsHeic(BindingTest):
    def test_answers(self) -> None:
        cases = [("good.heic", True), ("cut.heic", True), ("notes.txt", False),
                 ("missing.heic", False), ("folder", False)]
        for name, answer in cases:
            with self.subTest(name=name):
                self.assertIs(vardel.is_heic(self.path(name)), answer)
                self.assertIs(vardel.is_heic(pathlib.Path(self.path(name))), answer)
        self.assertIs(vardel.is_heic(""), False)
        self.assertRaises(ValueError, vardel.is_heic, self.path("good.heic") + "\0")

    def test_leaves_the_message_alone(self) -> None:
        with self.assertRaises(vardel.VardelError) as caught:
            vardel.to_png(self.path("notes.txt"), self.path("x.png"))
        for name in ["good.heic", "missing.heic"]:
            vardel.is_heic(self.path(name))
            self.assertEqual(vardel.last_error(), caught.exception.message)


if __name__ == "__main__":
    unittest.main()
