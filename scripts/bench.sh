#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# bench.sh [--smoke] [--cpus LIST] [--update] [-- BENCH ARGS...]: installs the
# programs the benchmark compares against, builds it, makes its inputs and
# runs every job against the limit and against those programs.
#   --smoke      tiny images, one round (a check that everything runs)
#   --cpus LIST  run on these CPUs only (taskset), e.g. 8-14; -j follows
#   --update     put the tables into BENCHMARKS.md, in the block of the
#                sections run (see below)
# The tables go to stdout and to build/bench/results.md.  No figure decides
# the exit status: it is 0 unless a run of vardel or of the limit failed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VARDEL_BENCH_BUILD:-$root/build/bench}
smoke=() cpus="" update=0 extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) smoke=(--smoke) ;;
    --cpus) cpus=${2:?--cpus needs a list}; shift ;;
    --update) update=1 ;;
    --) shift; extra=("$@"); break ;;
    *) echo "usage: scripts/bench.sh [--smoke] [--cpus LIST] [--update] [-- BENCH ARGS...]" >&2; exit 2 ;;
  esac
  shift
done

# The build's own packages and the programs compared against, from Debian.
"$root/scripts/setup.sh" heif-thumbnailer imagemagick libvips-tools libimage-exiftool-perl

# RelWithDebInfo: the build type users get by default, and perf and
# callgrind can name every frame of it.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARDEL_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target vardel_bench vardel_cli >/dev/null

# The corpus comes from the build's VARDEL_CORPUS_DIR (cmake -D to move it),
# its photo from VARDEL_BENCH_PHOTO or --photo after "--".
args=(--work "$build/work" --cli "$build/cli/vardel")
run=("$build/bench/vardel_bench" "${args[@]}" "${smoke[@]}" "${extra[@]}")
[ -n "$cpus" ] && run=(taskset -c "$cpus" "${run[@]}")

status=0
"${run[@]}" | tee "$build/results.md" || status=$?

if [ $update = 1 ]; then
  # Each run's tables stand in a block of their own, named by the sections
  # run ("all" without --sections): a run replaces the block of its name
  # (a run of all of them replaces every block), or adds one at the end, so
  # that every table says which run it comes from.
  key=all
  for ((i = 0; i < ${#extra[@]}; i++)); do
    [ "${extra[$i]}" = --sections ] && key=${extra[$((i + 1))]:-all}
  done
  doc="$root/BENCHMARKS.md"
  awk -v results="$build/results.md" -v key="$key" '
    function emit() {
      print "<!-- results " key ": begin -->"
      while ((getline line < results) > 0) print line
      print "<!-- results " key ": end -->"
      done = 1
    }
    /^<!-- results .*: begin -->$/ {
      name = $0; sub(/^<!-- results /, "", name); sub(/: begin -->$/, "", name)
      skip = 1
      if ((name == key || key == "all") && !done) emit()
      else if (name != key && key != "all") keep = 1
      if (keep) print
      next
    }
    /^<!-- results .*: end -->$/ { if (keep) print; skip = 0; keep = 0; next }
    skip && !keep { next }
    { print }
    END { if (!done) { print ""; emit() } }' "$doc" >"$doc.new" && mv "$doc.new" "$doc"
  echo "bench: tables written into BENCHMARKS.md (block \"$key\")" >&2
fi
exit $status
