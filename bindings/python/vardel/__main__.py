# SPDX-License-Identifier: MIT
"""python -m vardel ARGS...: the vardel tool's convert command, `vardel convert ARGS...`.

    python -m vardel IMG_0001.heic IMG_0001.jpg
    python -m vardel -o jpegs -j 8 photos/*.heic

The tool is the file that the environment variable VARDEL_TOOL names, or
`vardel` on PATH; it takes the place of this process, so its output, its
progress line and its exit status are the tool's own.
"""

from __future__ import annotations

import os
import shutil
import sys
from typing import List, Optional

# The package itself is imported first, which checks the library it loads.
import vardel  # noqa: F401


def tool() -> Optional[str]:
    """The path of the vardel tool, or None when there is none."""
    return os.environ.get("VARDEL_TOOL") or shutil.which("vardel")


def main(argv: Optional[List[str]] = None) -> int:
    args = sys.argv[1:] if argv is None else argv
    found = tool()
    if found is None:
        print("python -m vardel: the vardel tool is not installed (no 'vardel' on PATH, "
              "and VARDEL_TOOL is not set)", file=sys.stderr)
        return 2
    sys.stdout.flush()
    sys.stderr.flush()
    try:
        os.execv(found, ["vardel", "convert", *args])
    except OSError as err:
        print(f"python -m vardel: cannot run {found}: {err.strerror}", file=sys.stderr)
        return 2
    return 0  # not reached: execv returns only by raising


if __name__ == "__main__":
    sys.exit(main())
