#!/usr/bin/env bash
# consumer_test.sh CMAKE BUILD_DIR WORK_DIR SRC_DIR: install the built tree
# into a scratch prefix, then build and run a small host against it, once
# through pkg-config and once through find_package(vardel).
set -euo pipefail
cmake=$1 build=$2 work=$3 src=$4
rm -rf "$work"; mkdir -p "$work/cmake-src"
prefix="$work/prefix"
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
want="Invalid null file path for vardel_info"

pc_dir=$(dirname "$(find "$prefix" -name vardel.pc | head -n 1)")
flags=$(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs vardel)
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
echo "pkg-config and find_package consumers build and run"
