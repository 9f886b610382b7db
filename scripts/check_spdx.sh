#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# check_spdx.sh [ROOT]: every source file of the project carries the line
# "SPDX-License-Identifier: MIT" first (second after a "#!" line).  The files
# are git's when ROOT is a checkout, else those found under ROOT outside its
# build folders.  Lists the files without it and fails when there are any.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"

# Written by a program from a peer's data, not by us.
generated='^src/meta/exif_names\.cpp$'

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  files=$(git ls-files)
else
  files=$(find . \( -name .git -o -name 'build*' -o -name .venv -o -name __pycache__ \) -prune \
          -o -type f -print | sed 's|^\./||')
fi

is_source() {
  case "$1" in
    fuzz/crashers/*) return 1 ;;
    *.c | *.cpp | *.h | *.cpp.in | *.py | *.sh | *.cmake | *.cmake.in | CMakeLists.txt | */CMakeLists.txt \
      | CMakeLists.txt.in | */CMakeLists.txt.in | *.1.in | *.pc.in | *.map | *.toml | *.supp)
      return 0 ;;
  esac
  # Scripts without an extension, told by their first line.
  head -c 64 "$1" 2>/dev/null | head -n 1 | grep -q '^#!.*\(sh\|python3\?\)\b'
}

missing=0 checked=0
while IFS= read -r f; do
  [ -f "$f" ] && [ ! -L "$f" ] || continue
  is_source "$f" || continue
  [[ $f =~ $generated ]] && continue
  checked=$((checked + 1))
  first=$(head -n 2 "$f")
  line=$(printf '%s\n' "$first" | sed -n 1p)
  case "$line" in '#!'*) line=$(printf '%s\n' "$first" | sed -n 2p) ;; esac
  if [[ $line != *"SPDX-License-Identifier: MIT"* ]]; then
    echo "no SPDX-License-Identifier line first: $f"
    missing=$((missing + 1))
  fi
done <<<"$files"

[ "$checked" -gt 0 ] || { echo "no source files found under $root"; exit 1; }
[ "$missing" -eq 0 ] || { echo "$missing of $checked source files lack the SPDX line"; exit 1; }
echo "all $checked source files carry SPDX-License-Identifier: MIT"
