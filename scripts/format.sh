#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# format.sh [--all] [--fix] [FILE...]: checks C and C++ files against
# .clang-format, and with --fix rewrites them in place.  The files are those
# named, else every tracked one with --all, else those a change touches: the
# files that differ from `git merge-base HEAD origin/main` (or, without that
# ref, from the commit before HEAD), uncommitted edits and new files included.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
all=0 fix=0 files=()
for arg in "$@"; do
  case "$arg" in
    --all) all=1 ;;
    --fix) fix=1 ;;
    -*) echo "usage: scripts/format.sh [--all] [--fix] [FILE...]" >&2; exit 2 ;;
    *) files+=("$arg") ;;
  esac
done
command -v clang-format >/dev/null || { echo "format: clang-format is missing (apt-get install clang-format)" >&2; exit 2; }

sources=('*.c' '*.cc' '*.cpp' '*.cxx' '*.h' '*.hh' '*.hpp')
if [ ${#files[@]} -eq 0 ]; then
  if [ $all = 1 ]; then
    mapfile -t files < <(git ls-files -- "${sources[@]}")
  else
    if base=$(git merge-base HEAD origin/main 2>/dev/null); then
      :
    elif base=$(git rev-parse --verify -q HEAD~1); then
      :
    else
      base=$(git hash-object -t tree /dev/null)  # a single commit: all of it is the change
    fi
    mapfile -t files < <({ git diff --name-only --diff-filter=ACMR "$base" -- "${sources[@]}"
                            git ls-files --others --exclude-standard -- "${sources[@]}"; } | sort -u)
  fi
fi
if [ ${#files[@]} -eq 0 ]; then
  echo "format: no C or C++ files to check"
  exit 0
fi

if [ $fix = 1 ]; then
  clang-format -i -- "${files[@]}"
  echo "format: formatted ${#files[@]} files"
elif clang-format --dry-run -Werror -- "${files[@]}"; then
  echo "format: ${#files[@]} files follow .clang-format"
else
  echo "format: the files above do not follow .clang-format; scripts/format.sh --fix rewrites them" >&2
  exit 1
fi
