#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# test.sh [--full]: sets up, builds and runs every test.
#   1. the plain build (g++), every test, and a smoke run of the benchmark
#      (tiny images, one round: it checks that every job runs, no figure
#      decides anything);
#   2. the same suite built with clang under AddressSanitizer and
#      UndefinedBehaviorSanitizer, leak detection on, plus the fuzz targets'
#      replay of their corpora and a bounded run of each fuzz target;
#   3. the photo family's threading and memory tests built with clang under
#      ThreadSanitizer (its own build: it cannot share one with
#      AddressSanitizer); some 2 minutes on 2 cores;
#   4. with --full: the suite under valgrind memcheck, and longer fuzzing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
full=0
for arg in "$@"; do
  case "$arg" in
    --full) full=1 ;;
    *) echo "usage: scripts/test.sh [--full]" >&2; exit 2 ;;
  esac
done

"$root/scripts/setup.sh"
jobs=$(nproc)

echo "== plain build"
"$root/scripts/build.sh" "$root/build/default" -DVARDEL_BUILD_BENCH=ON
(cd "$root/build/default" && ctest --output-on-failure -j "$jobs" -LE 'fuzz-run|memcheck')

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
CC=clang CXX=clang++ "$root/scripts/build.sh" "$root/build/asan" \
  -DVARDEL_SANITIZE=address,undefined -DVARDEL_BUILD_FUZZ=ON
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$root/tests/lsan.supp:print_suppressions=0
export VARDEL_FUZZ_SECONDS=${VARDEL_FUZZ_SECONDS:-$([ $full = 1 ] && echo 600 || echo 45)}
(cd "$root/build/asan" && ctest --output-on-failure -j "$jobs" -LE memcheck)

echo "== ThreadSanitizer build: the photo family from many threads"
CC=clang CXX=clang++ cmake -S "$root" -B "$root/build/tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVARDEL_SANITIZE=thread >/dev/null
cmake --build "$root/build/tsan" -j "$jobs" --target vardel_tests >/dev/null
TSAN_OPTIONS=halt_on_error=1:suppressions=$root/tests/tsan.supp \
  "$root/build/tsan/tests/vardel_tests" --gtest_filter='PhotoFamilyThreads.*:PhotoThreads.*:MemoryConvert*:MemoryEncode*:Strips.*:StripWriters.*:BandWriters.*:*TileStream*:PlacedApart.*'

if [ $full = 1 ]; then
  echo "== valgrind memcheck over the plain build"
  (cd "$root/build/default" && ctest --output-on-failure -j "$jobs" -L memcheck)
fi
