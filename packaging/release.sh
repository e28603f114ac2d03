#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds every release artifact into DIR (default out/), each name carrying
# the version, and SHA256SUMS beside them:
#   reframe-<version>.tar.gz   the sources (packaging/source-tarball.sh)
#   reframe_<version>_amd64.deb, reframe-dev_<version>_amd64.deb  (this machine)
#   reframe_<version>_arm64.deb                                    (static)
#   reframe-<version>-1.x86_64.rpm, reframe-<version>-1.aarch64.rpm (static)
#   reframe-<version>-linux-x86_64.tar.gz, ...-linux-aarch64.tar.gz (static)
#   reframe-<version>-windows-x86_64.zip
# Each carries the licence. The build is reproducible: from the same
# commit, in any directory, every artifact comes out byte for byte the same.
# Time stamps are SOURCE_DATE_EPOCH, the last commit's time unless set;
# owners are root, and files are in name order.
# Needs Debian's cmake, g++, g++-aarch64-linux-gnu, g++-mingw-w64-x86-64,
# dpkg-dev, file, rpm, mandoc, python3 and git, and a git checkout whose
# tracked files are those of its last commit. Tests are not built here; CI
# runs them on each target.
#   packaging/release.sh [DIR]
set -euo pipefail
# DIR is taken from where the script is called, out/ in the source tree.
out=$(realpath -m "${1:-$(dirname "$0")/../out}")
cd "$(dirname "$0")/.."
version=$(packaging/check-version.sh)

# Every tool first: a missing one would otherwise fail halfway, or (mandoc)
# change what an artifact holds.
missing=""
for command in git cmake cpack gzip file python3 sha256sum dpkg-shlibdeps rpmbuild mandoc \
  aarch64-linux-gnu-g++ x86_64-w64-mingw32-g++-posix; do
  command -v "$command" >/dev/null || missing="$missing $command"
done
if [ -n "$missing" ]; then
  echo "release.sh: missing:$missing" >&2
  exit 1
fi

# A release is a commit: its sources are what the source tarball holds,
# and the programs are built from them.
if ! git diff --quiet HEAD -- 2>/dev/null; then
  echo "not a git checkout, or tracked files differ from the last commit: commit them first" >&2
  exit 1
fi
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
fi
# rpmbuild keeps a file time earlier than the epoch, so an epoch still to
# come would let the build's own times in.
if [ "$SOURCE_DATE_EPOCH" -gt "$(date +%s)" ]; then
  echo "SOURCE_DATE_EPOCH lies in the future: builds would differ" >&2
  exit 1
fi
export SOURCE_DATE_EPOCH
# Nothing of this machine's locale, time zone or umask may reach the files.
export LC_ALL=C TZ=UTC
umask 022

# Every build starts afresh, and the artifacts of an earlier run go.
rm -rf build-release
mkdir -p "$out"
rm -f "$out"/reframe[-_]* "$out/SHA256SUMS"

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

packaging/source-tarball.sh "$out" >/dev/null
configure amd64
pack amd64 DEB
configure x86_64-static -DCMAKE_EXE_LINKER_FLAGS=-static
pack x86_64-static TGZ
pack x86_64-static RPM
configure aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
pack aarch64 DEB
pack aarch64 TGZ
pack aarch64 RPM
configure windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
pack windows ZIP
rm -rf "$out/_CPack_Packages"
# cpack gives .deb and .rpm fixed owners and times, but archives keep the
# owner of the files and gzip's own header: normalize_archive.py rewrites
# those.
python3 packaging/normalize_archive.py "$out"/reframe-*.tar.gz "$out"/reframe-*.zip

cd "$out"
for artifact in reframe[-_]*; do
  case "$artifact" in *"$version"*) ;; *)
    echo "$artifact: the name lacks the version $version" >&2
    exit 1
    ;;
  esac
done
sha256sum reframe[-_]* >SHA256SUMS
ls -1
