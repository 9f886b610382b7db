#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# consumer_test.sh CMAKE BUILD_DIR WORK_DIR SRC_DIR: install the built tree
# into a scratch prefix, then build and run a small host against it, once
# through pkg-config and once through find_package(vardel); check that the
# versions agree and that the tool's RUNPATH is there only for a prefix
# outside the system's library folders.
set -euo pipefail
cmake=$1 build=$2 work=$3 src=$4
rm -rf "$work"; mkdir -p "$work/cmake-src"
prefix="$work/prefix"
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
version=$(sed -n 's/^project(vardel VERSION \([0-9.]*\) .*/\1/p' "$src/../../CMakeLists.txt")
want="Invalid null file path for vardel_info
$version $version"

pc_dir=$(dirname "$(find "$prefix" -name vardel.pc | head -n 1)")
flags=$(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs vardel)
modversion=$(PKG_CONFIG_PATH="$pc_dir" pkg-config --modversion vardel)
[ "$modversion" = "$version" ] || { echo "pkg-config --modversion says '$modversion'"; exit 1; }
grep -qx 'License: MIT' "$pc_dir/vardel.pc" || { echo "vardel.pc names no licence"; exit 1; }
cmp -s "$src/../../LICENSE" "$prefix/share/doc/vardel/LICENSE" ||
  { echo "LICENSE not installed"; exit 1; }
cc "$src/consumer.c" $flags -o "$work/consumer-pc"
libdir=$(dirname "$(find "$prefix" -name 'libvardel.so.1' | head -n 1)")
got=$(LD_LIBRARY_PATH="$libdir" "$work/consumer-pc")
[ "$got" = "$want" ] || { echo "pkg-config consumer printed '$got'"; exit 1; }

cp "$src/consumer.c" "$work/cmake-src/"
cp "$src/CMakeLists.txt.in" "$work/cmake-src/CMakeLists.txt"
"$cmake" -S "$work/cmake-src" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
"$cmake" --build "$work/cmake-build" >/dev/null
got=$(LD_LIBRARY_PATH="$libdir" "$work/cmake-build/consumer")
[ "$got" = "$want" ] || { echo "find_package consumer printed '$got'"; exit 1; }

# The tool's RUNPATH: $ORIGIN/../LIBDIR in a prefix of its own, none under
# /usr (also when the prefix is given only to the install).
runpath() { readelf -d "$1" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p'; }
if [ -x "$prefix/bin/vardel" ]; then
  tool_libdir=${libdir#"$prefix"/}
  [ "$(runpath "$prefix/bin/vardel")" = "\$ORIGIN/../$tool_libdir" ] ||
    { echo "RUNPATH under $prefix: '$(runpath "$prefix/bin/vardel")'"; exit 1; }
  DESTDIR="$work/dest" "$cmake" --install "$build" --prefix /usr >/dev/null
  [ -x "$work/dest/usr/bin/vardel" ] || { echo "no tool under DESTDIR/usr"; exit 1; }
  [ -z "$(runpath "$work/dest/usr/bin/vardel")" ] ||
    { echo "RUNPATH under /usr: '$(runpath "$work/dest/usr/bin/vardel")'"; exit 1; }
  readelf -d "$work/dest/usr/bin/vardel" | grep -q '(RPATH)' && { echo "RPATH under /usr"; exit 1; }
  got=$(LD_LIBRARY_PATH="$libdir" "$work/dest/usr/bin/vardel" --version)
  case "$got" in *"$version"*) ;; *) echo "tool under /usr says '$got'"; exit 1 ;; esac
fi
echo "pkg-config and find_package consumers build and run; version $version; RUNPATH right"
