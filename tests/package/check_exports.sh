#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# check_exports.sh LIB MAP: the shared library exports exactly the functions
# that the version script lists, and carries the soname libvardel.so.1.
set -euo pipefail
lib=$1 map=$2
want=$(sed -n 's/^ *\(vardel_[a-z_]*\);$/\1/p' "$map" | sort)
have=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | grep -v '^VARDEL_1$' | sort)
if [ "$want" != "$have" ]; then
  echo "exports differ from the version script:"
  diff <(echo "$want") <(echo "$have") || true
  exit 1
fi
[ "$(echo "$want" | wc -l)" -eq 31 ] ||
  { echo "the version script lists $(echo "$want" | wc -l) functions, not 31"; exit 1; }
soname=$(readelf -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ "$soname" = libvardel.so.1 ] || { echo "soname is '$soname'"; exit 1; }
# stb stays inside: no stbi_ symbol of any kind is visible.
if nm -D "$lib" | grep -q stbi; then echo "stb symbols are visible"; exit 1; fi
echo "31 exports, soname $soname"
