#!/usr/bin/env bash
# Builds every release artifact into DIR (default out/), each name carrying
# the version:
#   reframe_<version>_amd64.deb, reframe-dev_<version>_amd64.deb  (this machine)
#   reframe_<version>_arm64.deb                                    (static)
#   reframe-<version>-linux-x86_64.tar.gz, ...-linux-aarch64.tar.gz (static)
#   reframe-<version>-windows-x86_64.zip
# Needs Debian's cmake, g++, g++-aarch64-linux-gnu, g++-mingw-w64-x86-64,
# dpkg-dev and mandoc. Tests are not built here; CI runs them on each target.
#   packaging/release.sh [DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-out}")
mkdir -p "$out"

# configure NAME [cmake arguments...]: builds the program in build-release/NAME.
configure() {
  local dir=build-release/$1
  shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DREFRAME_BUILD_TESTS=OFF \
    -DREFRAME_BUILD_BENCH=OFF "$@" >/dev/null
  cmake --build "$dir" -j2 >/dev/null
}

# pack NAME GENERATOR: runs cpack in build-release/NAME, into $out.
pack() {
  (cd "build-release/$1" && cpack -G "$2" -B "$out" >/dev/null)
}

configure amd64
pack amd64 DEB
configure x86_64-static -DCMAKE_EXE_LINKER_FLAGS=-static
pack x86_64-static TGZ
configure aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
pack aarch64 DEB
pack aarch64 TGZ
configure windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
pack windows ZIP
rm -rf "$out/_CPack_Packages"
ls -1 "$out"
