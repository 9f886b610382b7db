#!/usr/bin/env bash
# run.sh [PHOTO.heic [OUT]]: sets up, builds, and converts PHOTO (or, given
# none, a sample HEIC that the build makes) with the vardel tool.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
bin="$root/build/default"
in=${1:-$bin/samples/sample.heic}
out=${2:-$(basename "${in%.*}").jpg}
"$bin/cli/vardel" convert "$in" "$out"
echo "wrote $out"

