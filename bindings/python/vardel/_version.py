# SPDX-License-Identifier: MIT
# The package's version: the project's version, from project(VERSION) in the
# top-level CMakeLists.txt (the package.version test holds them together).
# pyproject.toml reads it from here; the library's soname takes its major.
__version__ = "1.0.0"
