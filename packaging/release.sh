#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds every release artifact into DIR (default out/), each name carrying
# the version, and SHA256SUMS beside them, listing every one:
#   reframe-<version>.tar.gz   the sources (packaging/source-tarball.sh)
#   reframe_<version>_amd64.deb, reframe-dev_<version>_amd64.deb  (this machine)
#   reframe_<version>_arm64.deb, reframe_<version>_armhf.deb       (static)
#   reframe-<version>-1.x86_64.rpm, reframe-<version>-1.aarch64.rpm (static)
#   reframe-<version>-linux-x86_64.tar.gz, ...-linux-aarch64.tar.gz,
#     ...-linux-armhf.tar.gz (ARMv7), ...-linux-armel.tar.gz (ARMv5TE and
#     ARMv6: the first Raspberry Pi, the Pi Zero)                  (static)
#   reframe-<version>-windows-x86_64.zip
#   reframe-<version>-windows-x86_64.msi   the Windows installer: the zip's
#       files in Program Files, and the folder on the system's Path
#   reframe-<version>-build-info.txt   what the release was built with: the
#       commit, SOURCE_DATE_EPOCH, the compiler and linker flags, and the
#       version of every Debian package whose files went into an artifact
#       (compilers, C and C++ libraries and headers, binutils, the packing
#       tools and the libraries they load)
# Each package and archive carries the licence. The build is reproducible:
# from the same commit, in any directory, with the packages the build-info
# file names, every artifact comes out byte for byte the same. Time stamps
# are SOURCE_DATE_EPOCH, the last commit's time unless set; owners are
# root, and files are in name order. The Linux programs are built with the
# hardening flags of Debian's dpkg-buildflags (fortify, stack protector,
# read-only relocations, immediate binding).
# A release is of a version: the script refuses a tree whose CHANGELOG.md
# has entries under [Unreleased] (cut the version first; see "Cutting a
# release" in docs/packaging.md). --snapshot builds such a tree all the
# same, for testing: the artifacts then carry the last version's number but
# are not that version, and the build-info file says so.
# Needs Debian's cmake, g++, g++-aarch64-linux-gnu, g++-arm-linux-gnueabihf,
# g++-arm-linux-gnueabi, g++-mingw-w64-x86-64, dpkg-dev, file, rpm, mandoc, msitools, wixl, python3 and git, and a git checkout whose
# tracked files are those of its last commit. Tests are not built here; CI
# runs them on each target.
#   packaging/release.sh [--snapshot] [DIR]
set -euo pipefail
snapshot=no
if [ "${1:-}" = --snapshot ]; then
  snapshot=yes
  shift
fi
if [ $# -gt 1 ] || [[ ${1:-} == -* ]]; then
  echo "usage: packaging/release.sh [--snapshot] [DIR]" >&2
  exit 2
fi
# DIR is taken from where the script is called, out/ in the source tree.
out=$(realpath -m "${1:-$(dirname "$0")/../out}")
cd "$(dirname "$0")/.."
version=$(packaging/check-version.sh)

unreleased=$(packaging/unreleased.sh)
if [ -n "$unreleased" ] && [ "$snapshot" = no ]; then
  echo "CHANGELOG.md: [Unreleased] has entries, so this tree is not version $version:" \
    "cut the next version first (docs/packaging.md, \"Cutting a release\")," \
    "or build a snapshot for testing with --snapshot" >&2
  exit 1
fi

# Every tool first: a missing one would otherwise fail halfway, or (mandoc)
# change what an artifact holds.
missing=""
for command in git cmake cpack gzip file python3 sha256sum dpkg-shlibdeps dpkg-buildflags \
  dpkg-query rpmbuild mandoc wixl msibuild aarch64-linux-gnu-g++ arm-linux-gnueabihf-g++ \
  arm-linux-gnueabi-g++ x86_64-w64-mingw32-g++-posix; do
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

# flags ARCH NAME: the flag variable NAME (CPPFLAGS, CXXFLAGS, LDFLAGS) of
# dpkg-buildflags for the Debian architecture ARCH, with every hardening
# feature, and nothing of this user's or this environment's settings. -g
# and -O2 are left out: the Release build type sets the optimisation
# (-O3), and the packages are stripped. The source tree's path, which the
# file prefix map names, is not part of the flags as recorded.
flags() {
  env -i PATH="$PATH" HOME=/nonexistent DEB_HOST_ARCH="$1" DEB_BUILD_MAINT_OPTIONS=hardening=+all \
    DEB_CXXFLAGS_MAINT_STRIP="-g -O2" dpkg-buildflags --get "$2"
}
declare -A cxxflags ldflags
for arch in amd64 arm64 armhf armel; do
  cxxflags[$arch]="$(flags "$arch" CPPFLAGS) $(flags "$arch" CXXFLAGS)"
  ldflags[$arch]=$(flags "$arch" LDFLAGS)
done

# configure NAME ARCH [cmake arguments...]: builds the program in
# build-release/NAME, with the hardening flags of the Debian architecture
# ARCH (none for "windows": they are flags for ELF systems), and
# LINKER_EXTRA (such as -static) after them. A release builds without a
# warning: each is an error, and a failed build shows its output.
configure() {
  local dir=build-release/$1 arch=$2
  shift 2
  env CXXFLAGS="${cxxflags[$arch]:-}" LDFLAGS="${ldflags[$arch]:-} ${LINKER_EXTRA:-}" \
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DREFRAME_BUILD_TESTS=OFF \
    -DREFRAME_BUILD_BENCH=OFF -DREFRAME_WERROR=ON "$@" >/dev/null
  if ! cmake --build "$dir" -j2 >"$dir/build.log" 2>&1; then
    cat "$dir/build.log" >&2
    echo "release.sh: the build in $dir failed" >&2
    return 1
  fi
}

# pack NAME GENERATOR: runs cpack in build-release/NAME, into $out.
pack() {
  (cd "build-release/$1" && cpack -G "$2" -B "$out" >/dev/null)
}

packaging/source-tarball.sh "$out" >/dev/null
configure amd64 amd64
pack amd64 DEB
LINKER_EXTRA=-static configure x86_64-static amd64
pack x86_64-static TGZ
pack x86_64-static RPM
configure aarch64 arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
pack aarch64 DEB
pack aarch64 TGZ
pack aarch64 RPM
# 32-bit ARM: a package and an archive for ARMv7 (armhf), and an archive for
# every ARM core from ARMv5TE on (armel), which ARMv6 boards need; no RPM
# for either.
configure armhf armhf -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
pack armhf DEB
pack armhf TGZ
configure armel armel -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabi.cmake
pack armel TGZ
configure windows windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
pack windows ZIP
rm -rf "$out/_CPack_Packages"
# cpack gives .deb and .rpm fixed owners and times, but archives keep the
# owner of the files and gzip's own header: normalize_archive.py rewrites
# those.
python3 packaging/normalize_archive.py "$out"/reframe-*.tar.gz "$out"/reframe-*.zip

# The Windows installer holds the files of the zip, as the zip holds them,
# with its times; wixl takes each file's time into the cabinet it embeds.
# Its product code is of the version (a new version is a new product, which
# replaces the old: packaging/windows/reframe.wxs); its package code, which
# names these very bytes, is of the version and SOURCE_DATE_EPOCH. wixl
# stamps a random package code and the time of the build into the summary
# information: packaging/msi_summary.py sets both.
windows=reframe-$version-windows-x86_64
rm -rf build-release/msi
python3 -m zipfile -e "$out/$windows.zip" build-release/msi
find build-release/msi -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
guid() {
  python3 -c 'import sys, uuid; print(uuid.uuid5(uuid.NAMESPACE_URL, sys.argv[1]))' "$1"
}
wxs=$PWD/packaging/windows/reframe.wxs
(cd "build-release/msi/$windows" && wixl -a x64 -D Version="$version" \
  -D ProductCode="$(guid "reframe:product:$version")" -o "$out/$windows.msi" "$wxs")
# The folder onto the system's Path: wixl knows no Environment element, so
# its table and the actions that read it go in now. "=-*" sets the system
# variable on installing and takes the part added away on removing; "[~];"
# appends to what is there. The sequence numbers are Windows Installer's
# standard ones.
printf '%s\t%s\t%s\t%s\n' Environment Name Value Component_ s72 l255 L255 s72 \
  Environment Environment "" "" Path '=-*Path' '[~];[INSTALLDIR]' Program |
  sed 's/\t*$//' >build-release/msi/Environment.idt
msibuild "$out/$windows.msi" -i build-release/msi/Environment.idt \
  -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`) VALUES ('RemoveEnvironmentStrings', 3300)" \
  -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`) VALUES ('WriteEnvironmentStrings', 5200)"
python3 packaging/msi_summary.py "$out/$windows.msi" \
  "$(guid "reframe:package:$version:$SOURCE_DATE_EPOCH")" "$SOURCE_DATE_EPOCH"

# The files that went into the artifacts: every header the compilers read
# (their dependency files), what each compiler runs and links in, the
# packing tools and every library they load. Paths that are no file (a
# library a compiler lacks) are left out.
used_files() {
  local compiler program file
  # (tr maps both the space and the backslash to a newline.)
  # shellcheck disable=SC1003,SC2020
  find build-release -name '*.o.d' -exec cat {} + | tr ' \\' '\n\n' | grep '^/' || true
  for compiler in c++ aarch64-linux-gnu-g++ arm-linux-gnueabihf-g++ arm-linux-gnueabi-g++ \
    x86_64-w64-mingw32-g++-posix; do
    command -v "$compiler"
    for program in cc1plus collect2 lto-wrapper as ld strip; do
      file=$("$compiler" -print-prog-name="$program")
      [[ $file == /* ]] || file=$(command -v "$file" || true)
      echo "$file"
    done
    for file in libstdc++.a libstdc++.so libc.a libc.so libc_nonshared.a libm.a libgcc.a \
      libgcc_s.so libgcc_eh.a crt1.o Scrt1.o crti.o crtn.o crtbegin.o crtbeginS.o crtbeginT.o \
      crtend.o crtendS.o libmsvcrt.a libkernel32.a libmingw32.a libmingwex.a libwinpthread.a \
      libpthread.a libmoldname.a libucrt.a libadvapi32.a libssp.a; do
      file=$("$compiler" -print-file-name="$file")
      [[ $file == /* ]] && echo "$file"
    done
  done
  # dpkg-shlibdeps asks dpkg-query which package holds each library the
  # program links, for the .deb's Depends.
  for program in cmake cpack gzip python3 mandoc rpmbuild dpkg-shlibdeps dpkg-buildflags file git \
    aarch64-linux-gnu-strip arm-linux-gnueabihf-strip arm-linux-gnueabi-strip \
    x86_64-w64-mingw32-strip dpkg-query wixl msibuild; do
    command -v "$program"
  done
  # What the packing tools load: the compression libraries that write the
  # payloads of the .debs, the RPMs, the archives and the MSI's cabinet
  # (libarchive, zlib, liblzma, libzstd, ...), and the MSI's own libraries
  # (libmsi, libgcab, libgsf). ldd lists every library a program loads,
  # those that its libraries load included.
  for program in cpack rpmbuild python3 gzip mandoc wixl msibuild; do
    { ldd "$(command -v "$program")" 2>/dev/null || true; } |
      awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }'
  done
}
# The Debian packages that hold these files, as name:architecture.
packages_of() {
  local file files=()
  while IFS= read -r file; do
    [ -e "$file" ] || continue
    file=$(realpath "$file")
    # With merged /usr, dpkg may know a file under /bin or /lib instead.
    files+=("$file" "${file#/usr}")
  done < <(LC_ALL=C sort -u)
  { dpkg-query -S "${files[@]}" 2>/dev/null || true; } | grep -v '^diversion ' |
    sed 's/: .*//; s/, /\n/g' | LC_ALL=C sort -u
}
commit=$(git rev-parse HEAD)
{
  echo "# What reframe-$version was built with, by packaging/release.sh. To build it"
  echo "# again: this commit and SOURCE_DATE_EPOCH, on Debian with these packages"
  echo "# at these versions (docs/packaging.md, \"Rebuilding a release\")."
  if [ "$snapshot" = yes ]; then
    echo "Release: none: a snapshot for testing, not version $version" \
      "(CHANGELOG.md has entries under [Unreleased])"
  else
    echo "Release: $version"
  fi
  echo "Commit: $commit"
  echo "Source-Date-Epoch: $SOURCE_DATE_EPOCH"
  echo "Build-Architecture: $(dpkg --print-architecture)"
  echo "Debian-Version: $(cat /etc/debian_version)"
  for arch in amd64 arm64 armhf armel; do
    echo "Flags-$arch: CXXFLAGS=${cxxflags[$arch]//$PWD/<source>} LDFLAGS=${ldflags[$arch]}"
  done
  echo "Flags-windows: none beyond the build type's"
  echo "Packages:"
  # shellcheck disable=SC2016 # dpkg-query's own fields, not the shell's
  used_files | packages_of | xargs dpkg-query -W -f=' ${binary:Package} ${Version}\n' |
    LC_ALL=C sort -u
  # A tool from outside Debian's packages (a python3 of its own, say) is
  # named with the version it gives.
  for program in cmake cpack gzip python3 mandoc rpmbuild git; do
    file=$(realpath "$(command -v "$program")")
    if ! dpkg-query -S "$file" >/dev/null 2>&1 && ! dpkg-query -S "${file#/usr}" >/dev/null 2>&1; then
      echo "Not-From-A-Package: $program: $file: $("$program" --version 2>&1 | sed -n 1p)"
    fi
  done
} >"$out/reframe-$version-build-info.txt"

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
