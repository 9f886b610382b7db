#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# build.sh [DIR [CMAKE ARGS...]]: configures and builds the project in DIR
# (build/default unless given).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build/default}
shift || true
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)" >/dev/null
