#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# deb_test.sh CMAKE BUILD_DIR WORK_DIR SRC_DIR: what a distribution's build
# makes of the tree: the install at prefix /usr put into a .deb, its
# copyright file written from LICENSE, and lintian run over it.  Fails on
# any tag about the licence, the copyright file or a RUNPATH/RPATH; the
# package's other tags (no changelog, one package for library and tool) are
# the packaging's, which is not this tree's.  Skips (77) without lintian.
set -euo pipefail
cmake=$1 build=$2 work=$3 src=$4
for tool in dpkg-deb lintian readelf; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
root=$(cd "$src/../.." && pwd)
version=$(sed -n 's/^project(vardel VERSION \([0-9.]*\) .*/\1/p' "$root/CMakeLists.txt")
rm -rf "$work"; mkdir -p "$work"
pkg="$work/libvardel1"
DESTDIR="$pkg" "$cmake" --install "$build" --prefix /usr >/dev/null

# No search path of its own in any binary under /usr: lintian lets a
# $ORIGIN one pass, a distribution's policy does not.
for elf in "$pkg/usr/bin/vardel" "$pkg"/usr/lib*/libvardel.so.* "$pkg"/usr/lib/*/libvardel.so.*; do
  [ -f "$elf" ] || continue
  if readelf -d "$elf" | grep -q '(RUNPATH)\|(RPATH)'; then
    echo "${elf#"$pkg"} has a search path: $(readelf -d "$elf" | grep 'R.*PATH')"
    exit 1
  fi
done

# The copyright file a packager writes from the tree's licence.
mkdir -p "$pkg/usr/share/doc/libvardel1"
{
  echo "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
  echo "Upstream-Name: vardel"
  echo ""
  echo "Files: *"
  sed -n 's/^Copyright (c) /Copyright: /p' "$root/LICENSE"
  echo "License: MIT"
  sed -n '/^Permission/,$p' "$root/LICENSE" | sed 's/^$/./; s/^/ /'
} >"$pkg/usr/share/doc/libvardel1/copyright"
rm -rf "$pkg/usr/share/doc/vardel"  # the packager's copy of LICENSE is the copyright file

mkdir -p "$pkg/DEBIAN"
cat >"$pkg/DEBIAN/control" <<CONTROL
Package: libvardel1
Version: $version-1
Architecture: $(dpkg --print-architecture)
Maintainer: vardel maintainers <vardel@example.org>
Section: libs
Priority: optional
Description: HEIC/HEIF to JPEG, PNG and BMP and back
 The vardel library, its header and its command-line tool.
CONTROL
dpkg-deb --root-owner-group --build "$pkg" "$work/libvardel1.deb" >/dev/null

tags=$(lintian --no-cfg --display-info --pedantic "$work/libvardel1.deb" 2>&1 || true)
pattern='copyright|licen[cs]e|rpath|runpath|custom-library-search-path'
bad=$(printf '%s\n' "$tags" | grep -Ei "$pattern" || true)
if [ -n "$bad" ]; then
  echo "lintian tags about the licence or a RUNPATH:"
  echo "$bad"
  exit 1
fi
others=$(printf '%s\n' "$tags" | grep -c '^[EWIP]:' || true)
echo "lintian: no tag about the licence or a RUNPATH ($others others)"
