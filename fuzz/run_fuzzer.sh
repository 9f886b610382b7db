#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# run_fuzzer.sh FUZZER WORK_DIR ARTIFACT_DIR [LIBFUZZER FLAGS...] -- CORPUS_DIR...
# One bounded libFuzzer run, VARDEL_FUZZ_SECONDS long (45 unless set).  New
# inputs go to WORK_DIR; the other corpus directories are only read, and the
# ones that do not exist (the shared corpus on a fresh clone) are left out.
# Fails on any finding: a crash, a leak, a timeout or an out-of-memory.
set -euo pipefail
fuzzer=$1 work=$2 artifacts=$3
shift 3
flags=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do flags+=("$1"); shift; done
[ $# -gt 0 ] && shift
dirs=()
for d in "$@"; do [ -d "$d" ] && dirs+=("$d"); done

seconds=${VARDEL_FUZZ_SECONDS:-45}
mkdir -p "$work" "$artifacts"
rm -f "$artifacts"/crash-* "$artifacts"/leak-* "$artifacts"/timeout-* "$artifacts"/oom-* \
      "$artifacts"/slow-unit-*

status=0
"$fuzzer" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts/" \
  "${flags[@]}" "$work" "${dirs[@]}" >"$artifacts/log.txt" 2>&1 || status=$?
grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|Done)' "$artifacts/log.txt" || true
if [ $status -ne 0 ] || ls "$artifacts"/crash-* "$artifacts"/leak-* "$artifacts"/timeout-* \
     "$artifacts"/oom-* >/dev/null 2>&1; then
  tail -n 80 "$artifacts/log.txt"
  echo "run_fuzzer: finding in $(basename "$fuzzer"); inputs kept in $artifacts" >&2
  exit 1
fi
