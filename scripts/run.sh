#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# run.sh [PHOTO.heic [OUT]]: sets up, builds the library, the tool and the
# sample (not the tests: scripts/test.sh builds those), and converts PHOTO
# (or, given none, a sample HEIC that the build makes) with the vardel tool.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
bin="$root/build/default"
cmake -S "$root" -B "$bin" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$bin" -j "$(nproc)" --target vardel_cli vardel_sample >/dev/null
in=${1:-$bin/samples/sample.heic}
out=${2:-$(basename "${in%.*}").jpg}
"$bin/cli/vardel" convert "$in" "$out"
echo "wrote $out"
echo "the tool: $bin/cli/vardel (its manual: man -l $bin/cli/vardel.1)"
