#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# setup.sh [PACKAGE...]: installs, through apt-get, whatever the build and
# the tests need, and the packages named, that this machine lacks.  Uses sudo
# when not run as root.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libheif-dev libstb-dev libheif-examples liblcms2-dev zlib1g-dev
  libjpeg62-turbo-dev libspng-dev libimage-exiftool-perl
  libgtest-dev libbenchmark-dev
  clang llvm libclang-rt-14-dev
  python3 python3-venv python3-setuptools python3-wheel python3-distributed valgrind util-linux locales
  mypy lintian  # the binding's type check and the .deb check; both tests skip without them
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
