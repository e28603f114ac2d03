#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian package in a clean room, as Debian's own builders do:
#  1. a minimal chroot of the Debian suite SUITE (bookworm unless told:
#     bookworm, trixie or sid) made now with mmdebstrap (variant buildd:
#     the essential packages and build-essential), from the Debian archive
#     this machine's apt uses;
#  2. the tarball as reframe_<version>.orig.tar.gz, packaging/debian as
#     debian/, only what debian/control's Build-Depends name installed
#     (apt-get build-dep, no recommends), and dpkg-buildpackage run there by
#     an ordinary user with a bare environment and no fakeroot (the package
#     says Rules-Requires-Root: no). The tests run in dh_auto_test, with
#     /proc and a pseudo-terminal instance of its own mounted, and any
#     compiler warning in the build fails; then the strace tests run again
#     with strace off the PATH: they skip, saying so, and with CI set they
#     fail;
#  3. the suite's own lintian, in the same chroot, on the results, at
#     pedantic level: any tag not overridden (debian/*lintian-overrides say
#     why) fails;
#  4. the package's autopkgtest (debian/tests), run by the suite's own
#     autopkgtest in the same chroot (its null runner) on the built
#     packages, as Debian's CI runs it;
#  5. with --toolchains, the same chroot runs the README's quick start with
#     the suite's GCC, then builds the sources again with the suite's clang,
#     both with warnings as errors and the tests but the slow ones, and,
#     where the suite has them, builds the program with libc++ and runs it
#     byte for byte on the fixtures, and checks every file's includes
#     (misc-include-cleaner): see toolchains() below;
#  6. for bookworm, the suite the release is built on, a second fresh chroot
#     (variant minbase) gets the built package, and each further .deb given,
#     installed with apt; the program is run on docs/sample.rec and must
#     write docs/sample.out byte for byte; then the packages are purged, and
#     every file they brought must be gone.
# The results (.deb, .dsc, .changes, .buildinfo, sources and logs) go into
# DIR. Every mount is made in a mount namespace of this script's own and
# undone when the script ends, however it ends; the chroots are removed then
# too. Needs root (chroot, mount), mmdebstrap and the network to the archive.
#   packaging/debian-clean-room.sh [--suite SUITE] [--toolchains] TARBALL DIR [DEB...]
set -euo pipefail
usage="usage: packaging/debian-clean-room.sh [--suite SUITE] [--toolchains] TARBALL DIR [DEB...]"
suite=bookworm
toolchains=no
while [ $# -gt 0 ]; do
  case "$1" in
    --suite)
      [ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }
      suite=$2
      shift 2
      ;;
    --toolchains)
      toolchains=yes
      shift
      ;;
    -*)
      echo "$usage" >&2
      exit 2
      ;;
    *) break ;;
  esac
done
# What differs by suite:
# - clang: the suite's own clang, for --toolchains;
# - builder_uid: pipe memory is charged to a user id across chroots, and the
#   process tests fill their user's account for a moment, so each suite's
#   build user has an id of its own: suites built at once do not meet there;
# - suppressed: the lintian tags left out. One debian/ serves every suite,
#   and it is written for bookworm, where the release is built. Newer
#   suites' lintian has tags that bookworm's tools cannot satisfy or would
#   call errors; an override in debian/ would go unused on bookworm, itself
#   a tag (unused-override), so each newer suite is told to leave out just
#   these:
#   - out-of-date-standards-version (trixie, sid): 4.6.2 is bookworm's
#     current version; a newer one makes bookworm's lintian warn
#     (newer-standards-version);
#   - package-uses-old-debhelper-compat-version (sid): 13 is the newest
#     level that bookworm's debhelper offers as stable;
#   - redundant-rules-requires-root-no-field, redundant-priority-optional-field
#     (sid): newer dpkg takes these values by default; bookworm's does not
#     (without the field it would run the build's install steps as root);
#   - upstream-metadata-file-is-missing (sid): the project has no public
#     repository or bug tracker to record yet (nor a Homepage: see
#     debian/source/lintian-overrides).
case "$suite" in
  bookworm)
    clang=14
    builder_uid=2012
    suppressed=""
    ;;
  trixie)
    clang=19
    builder_uid=2013
    suppressed=out-of-date-standards-version
    ;;
  sid)
    clang=21
    builder_uid=2014
    suppressed=out-of-date-standards-version,package-uses-old-debhelper-compat-version
    suppressed+=,redundant-rules-requires-root-no-field,redundant-priority-optional-field
    suppressed+=,upstream-metadata-file-is-missing
    ;;
  *)
    echo "debian-clean-room.sh: $suite: not a suite this script knows (bookworm, trixie, sid)" >&2
    exit 2
    ;;
esac
if [ $# -lt 2 ]; then
  echo "$usage" >&2
  exit 2
fi
tarball=$(realpath "$1")
results=$(realpath -m "$2")
shift 2
extra=()
for deb in "$@"; do extra+=("$(realpath "$deb")"); done
self=$(realpath "$0")
cd "$(dirname "$self")/.."
source_tree=$PWD

# The mounts live in a namespace of their own: if the script is killed
# outright, they go with it. The trap below undoes them at any other end.
if [ -z "${REFRAME_CLEAN_ROOM_NS:-}" ]; then
  options=(--suite "$suite")
  [ "$toolchains" = no ] || options+=(--toolchains)
  exec env REFRAME_CLEAN_ROOM_NS=1 unshare --mount --propagation private -- "$self" \
    "${options[@]}" "$tarball" "$results" "${extra[@]}"
fi

name=$(basename "$tarball")
version=${name#reframe-}
version=${version%.tar.gz}
if [ "$name" != "reframe-$version.tar.gz" ] || [ -z "$version" ]; then
  echo "$tarball: not named reframe-<version>.tar.gz" >&2
  exit 1
fi
for command in mmdebstrap chroot mount umount runuser; do
  command -v "$command" >/dev/null || {
    echo "debian-clean-room.sh: missing: $command" >&2
    exit 1
  }
done
mkdir -p "$results"
log=$results/clean-room.log
: >"$log"

work=$(mktemp -d)
mounts=()
# Undoes the mounts, newest first, and removes the chroots; after a
# failure, shows the end of the log first.
cleanup() {
  local status=$?
  local i
  if [ "$status" != 0 ]; then
    tail -n 30 "$log"
    echo "debian-clean-room.sh: failed (status $status); the log: $log" >&2
  fi
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount "${mounts[i]}" 2>/dev/null || umount --lazy "${mounts[i]}" || true
  done
  mounts=()
  rm -rf "$work"
}
trap cleanup EXIT

# mount_in ROOT: /proc, and a pseudo-terminal instance of the chroot's own.
mount_in() {
  mount -t proc proc "$1/proc"
  mounts+=("$1/proc")
  mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$1/dev/pts"
  mounts+=("$1/dev/pts")
  mount --bind "$1/dev/pts/ptmx" "$1/dev/ptmx"
  mounts+=("$1/dev/ptmx")
}

# The Debian archive and security archive of this machine's apt, which
# serve every suite, as one-line entries for the chroots: the suite, its
# updates and its security updates (unstable has neither).
# shellcheck disable=SC2016 # apt-get's own format fields, not the shell's
archives=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Identifier: Packages' \
  'Origin: Debian' "Architecture: $(dpkg --print-architecture)")
archive=$(awk '$2 !~ /-security$/ { print $1; exit }' <<<"$archives")
security=$(awk '$2 ~ /-security$/ { print $1; exit }' <<<"$archives")
if [ -z "$archive" ] || [ -z "$security" ]; then
  echo "debian-clean-room.sh: this machine's apt has no Debian archive and security archive" >&2
  exit 1
fi
sources=("deb $archive $suite main")
if [ "$suite" != sid ]; then
  sources+=("deb $archive $suite-updates main" "deb $security $suite-security main")
fi
printf 'chroot sources: %s\n' "${sources[@]}" | tee -a "$log"

# The chroots are thrown away after the run: dpkg need not sync each file
# to disk, and apt's package lists stay for the installs that follow.
mmdebstrap_options=(--mode=root --dpkgopt=force-unsafe-io --skip=cleanup/apt/lists)
# Unstable's Release file carries a Valid-Until a week ahead, and the mirror
# or proxy that serves this machine may hand out one older than that: apt
# would then refuse the whole suite as "expired". The files are still checked
# against the Release file's signature and digests; only its age is let go,
# and only for unstable, which is rebuilt from whatever is newest anyway.
if [ "$suite" = sid ]; then
  mmdebstrap_options+=(--aptopt='Acquire::Check-Valid-Until "false"')
fi

# run ROOT COMMAND...: a command in the chroot, as root, bare environment.
run() {
  local root=$1
  shift
  chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}
# as_builder COMMAND...: a command in the build chroot as the build user,
# in the unpacked sources.
build_root=$work/build
as_builder() {
  # shellcheck disable=SC2016 # expanded by the chroot's shell
  chroot "$build_root" runuser -u builder -- env -i PATH=/usr/bin:/bin HOME=/home/builder \
    LC_ALL=C.UTF-8 DEB_BUILD_OPTIONS=parallel=2 sh -c 'cd "/build/reframe-$0" && exec "$@"' \
    "$version" "$@"
}

# The files whose includes are checked: every .cc file that a compilation
# database in DIR... names, from the unpacked sources, one per line.
compiled_files() {
  local db
  for db in "$@"; do
    sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$build_root$db/compile_commands.json"
  done | LC_ALL=C sort -u
}

# The sources again, in the build chroot: the README's quick start with the
# suite's GCC, and a build with its clang, both with warnings as errors and
# the tests but the slow ones. In trixie also: the program and the library with
# clang's own C++ library, libc++, run byte for byte on the fixtures (the
# suite's GoogleTest is built against libstdc++, so the tests are not); and
# clang-tidy's misc-include-cleaner over every file compiled here, so that a
# file that compiles only through another header's includes fails on the
# first toolchain rather than the next one.
toolchains() {
  local file db files=() commands=() quick_command test_command dump
  echo "== the README's quick start with the suite's GCC, warnings as errors (at ${SECONDS} s)" |
    tee -a "$log"
  # Its two commands as the README gives them, the tests but the slow ones
  # (the package build ran those tests too; CI runs the slow ones on the
  # release's own system). The build directory is configured with warnings
  # as errors first; the commands keep that setting.
  mapfile -t commands < <(grep -x 'cmake -S \. -B build && .*' README.md)
  [ "${#commands[@]}" = 2 ] || {
    echo "the README's quick start does not hold its two commands" >&2
    exit 1
  }
  quick_command=${commands[0]}
  test_command="${commands[1]} -LE slow"
  as_builder cmake -S . -B build -DREFRAME_WERROR=ON >>"$log" 2>&1
  as_builder sh -c "$quick_command" >"$results/quick-start.log" 2>&1 || {
    cat "$results/quick-start.log"
    exit 1
  }
  dump=$(od -A x -t x1z docs/sample.out)
  if [ "$(tail -n "$(wc -l <<<"$dump")" "$results/quick-start.log")" != "$dump" ]; then
    cat "$results/quick-start.log"
    echo "the README's first command did not end with the dump of docs/sample.out" >&2
    exit 1
  fi
  as_builder sh -c "$test_command" >"$results/gcc-ctest.log" 2>&1 || {
    cat "$results/gcc-ctest.log"
    exit 1
  }
  grep -E '^[0-9]+% tests passed' "$results/gcc-ctest.log"

  echo "== clang $clang, warnings as errors, the tests but the slow ones (at ${SECONDS} s)" |
    tee -a "$log"
  run "$build_root" "clang++-$clang" --version | head -n 1
  as_builder env "CXX=clang++-$clang" cmake -S . -B /build/clang -DREFRAME_WERROR=ON \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >>"$log" 2>&1
  as_builder cmake --build /build/clang -j2 >"$results/clang-build.log" 2>&1 || {
    cat "$results/clang-build.log"
    exit 1
  }
  as_builder ctest --test-dir /build/clang --output-on-failure --no-tests=error -LE slow \
    --timeout 600 -j2 >"$results/clang-ctest.log" 2>&1 || {
    cat "$results/clang-ctest.log"
    exit 1
  }
  tail -n 3 "$results/clang-ctest.log"
  [ "$suite" = trixie ] || return 0

  echo "== the program and the library with libc++ (at ${SECONDS} s)" | tee -a "$log"
  # The runtime linked as a shared library, so that the program shows which
  # one it uses.
  as_builder env "CXX=clang++-$clang" cmake -S . -B /build/libcxx -DREFRAME_WERROR=ON \
    -DREFRAME_BUILD_TESTS=OFF -DREFRAME_BUILD_BENCH=OFF -DREFRAME_STATIC_RUNTIME=OFF \
    -DCMAKE_CXX_FLAGS=-stdlib=libc++ -DCMAKE_EXE_LINKER_FLAGS=-stdlib=libc++ >>"$log" 2>&1
  as_builder cmake --build /build/libcxx -j2 >>"$log" 2>&1
  as_builder sh -c 'readelf -d /build/libcxx/reframe | grep -F "[libc++.so.1]"'
  for file in docs/sample.rec tests/data/*.rec; do
    run "$build_root" /build/libcxx/reframe <"$file" | cmp - "${file%.rec}.out"
  done
  echo "libc++: the sample and every fixture byte for byte"

  echo "== includes: misc-include-cleaner (clang-tidy $clang) (at ${SECONDS} s)" | tee -a "$log"
  # Compilation databases for what the build above leaves out: the fuzz
  # target (configured only), and the library consumer, built against the
  # library installed from it.
  {
    as_builder env "CXX=clang++-$clang" cmake -S . -B /build/fuzz -DREFRAME_FUZZ=ON \
      -DREFRAME_BUILD_TESTS=OFF -DREFRAME_BUILD_BENCH=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
    as_builder cmake --install /build/clang --prefix /build/prefix
    as_builder env "CXX=clang++-$clang" cmake -S tests/consumer -B /build/consumer \
      -DCMAKE_PREFIX_PATH=/build/prefix -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
  } >>"$log" 2>&1
  # The Windows layer and its tests are compiled only by MinGW, for which
  # this chroot has no headers; every other .cc file is checked, and each
  # header through the files that include it (.clang-tidy's HeaderFilterRegex).
  for db in clang fuzz consumer; do
    mapfile -t files < <(compiled_files "/build/$db" | grep -v "^/build/$db/")
    as_builder "clang-tidy-$clang" -p "/build/$db" --quiet --checks='-*,misc-include-cleaner' \
      --warnings-as-errors='*' "${files[@]}"
  done
  echo "includes: every file compiled here includes what it uses, and nothing more"
}

echo "== the build chroot: $suite, variant buildd (at ${SECONDS} s)" | tee -a "$log"
mmdebstrap "${mmdebstrap_options[@]}" --variant=buildd "$suite" "$build_root" "${sources[@]}" \
  >>"$log" 2>&1
mount_in "$build_root"
run "$build_root" useradd --create-home --uid "$builder_uid" builder
mkdir "$build_root/build"
cp "$tarball" "$build_root/build/reframe_$version.orig.tar.gz"
tar -xzf "$tarball" -C "$build_root/build"
cp -r "$build_root/build/reframe-$version/packaging/debian" \
  "$build_root/build/reframe-$version/debian"
run "$build_root" chown -R builder: /build
# What debian/control's Build-Depends name, and what they need; nothing
# recommended.
run "$build_root" apt-get build-dep -y -q --no-install-recommends "/build/reframe-$version" \
  >>"$log" 2>&1
if run "$build_root" sh -c 'command -v fakeroot' >/dev/null; then
  echo "fakeroot is in the build chroot: the build would not show that it needs no root" >&2
  exit 1
fi

echo "== dpkg-buildpackage as an ordinary user (at ${SECONDS} s)" | tee -a "$log"
build_log=$results/dpkg-buildpackage.log
if ! as_builder dpkg-buildpackage -us -uc >"$build_log" 2>&1; then
  tail -n 60 "$build_log"
  echo "dpkg-buildpackage failed in the clean room (log: $build_log)" >&2
  exit 1
fi
grep -E '^[0-9]+% tests passed' "$build_log"
tail -n 5 "$build_log"
# The package builds with warnings left as warnings (a newer compiler must
# not fail a distribution's build), so here any warning of the compiler or
# the linker fails instead ("file:line: warning:", or "g++: warning:").
if grep -E '^[^ :]+:[0-9]+:([0-9]+:)? warning: |^(cc1plus|([^ :]*/)?[a-z0-9_.+-]*(g\+\+|clang\+\+|ld)(-[0-9.]+)?): warning: ' \
  "$build_log"; then
  echo "the compiler warned in the package build ($suite)" >&2
  exit 1
fi
run "$build_root" sh -c 'g++ --version | head -n 1'
echo "no compiler warning"
build_dir=obj-$(run "$build_root" dpkg-architecture -qDEB_HOST_GNU_TYPE)
# The tests that skipped, each with its reason.
awk '/: Skipped$/ { getline reason }
     /^\[  SKIPPED \] [^ ]+ \([0-9]+ ms\)$/ { print "  skipped: " $4 ": " reason; n++; reason = "" }
     END { if (n == 0) print "  no test skipped" }' \
  "$build_root/build/reframe-$version/$build_dir/Testing/Temporary/LastTest.log"

echo "== the strace tests again, with strace off the PATH (at ${SECONDS} s)" | tee -a "$log"
# Every command but strace, on a PATH of its own; no other test runs strace.
# shellcheck disable=SC2016 # expanded by the chroot's shell
run "$build_root" sh -c 'mkdir /nostrace && for c in /usr/bin/*; do
  [ "${c##*/}" = strace ] || ln -s "$c" /nostrace/; done'
nostrace_log=$results/nostrace-ctest.log
if ! as_builder env PATH=/nostrace ctest --test-dir "$build_dir" --output-on-failure \
  --no-tests=error -R 'SystemCallTest|FaultInjectionTest|reframe_process_test_ppoll' \
  >"$nostrace_log" 2>&1; then
  cat "$nostrace_log"
  echo "the strace tests failed without strace, CI unset" >&2
  exit 1
fi
grep -E '^[0-9]+% tests passed' "$nostrace_log"
grep -q '^strace is not installed' \
  "$build_root/build/reframe-$version/$build_dir/Testing/Temporary/LastTest.log"
if as_builder env CI=true PATH=/nostrace "$build_dir/tests/reframe_process_test" \
  --gtest_filter='FaultInjectionTest.*' >"$results/nostrace-ci.log" 2>&1; then
  cat "$results/nostrace-ci.log"
  echo "the strace tests passed with CI set and no strace" >&2
  exit 1
fi
grep -q 'CI is set, and these tests cannot run: strace is not installed' "$results/nostrace-ci.log"
echo "without strace: skipped, saying so; with CI set: failed, saying so"

for file in "$build_root/build/"*; do
  [ -f "$file" ] && cp "$file" "$results/"
done
debs=("$results"/*_"$(dpkg --print-architecture)".deb)
changes=$results/reframe_${version}-1_$(dpkg --print-architecture).changes
test -f "$changes"

echo "== lintian of $suite, pedantic, in the build chroot (at ${SECONDS} s)" | tee -a "$log"
# The suite's own lintian: each suite's knows its own Standards-Version and
# tags. It unpacks what it checks, which wants no root: it runs as nobody.
# What the steps after the build need, in one go: the suite's lintian and
# autopkgtest, and with --toolchains its clang (in trixie also libc++ and
# clang-tidy) and Google Benchmark.
packages=(lintian autopkgtest)
if [ "$toolchains" = yes ]; then
  packages+=("clang-$clang" libbenchmark-dev)
  if [ "$suite" = trixie ]; then
    packages+=("libc++-$clang-dev" "libc++abi-$clang-dev" "clang-tidy-$clang")
  fi
fi
run "$build_root" apt-get install -y -q --no-install-recommends "${packages[@]}" >>"$log" 2>&1
mkdir "$build_root/results"
cp "$results/"* "$build_root/results/"
run "$build_root" chmod -R a+rX /results
# shellcheck disable=SC2054 # the commas are --fail-on's own list
lintian_options=(--pedantic --display-info --fail-on error,warning,info,pedantic)
[ -z "$suppressed" ] || lintian_options+=(--suppress-tags "$suppressed")
run "$build_root" runuser -u nobody -- env HOME=/nonexistent lintian "${lintian_options[@]}" \
  "/results/reframe_$version-1.dsc" "/results/$(basename "$changes")"
run "$build_root" lintian --version
echo "lintian: nothing but overridden tags"

echo "== the autopkgtest, in the build chroot (at ${SECONDS} s)" | tee -a "$log"
# The null runner tests the system it runs on: it installs the built
# packages and what debian/tests/control names into the build chroot, and
# runs each test there from the unpacked sources.
autopkgtest_log=$results/autopkgtest.log
chroot_debs=()
for deb in "${debs[@]}"; do chroot_debs+=("/results/$(basename "$deb")"); done
if ! run "$build_root" autopkgtest --output-dir=/autopkgtest-out \
  "${chroot_debs[@]}" "/build/reframe-$version" -- null \
  >"$autopkgtest_log" 2>&1; then
  cat "$autopkgtest_log"
  echo "the autopkgtest failed ($suite)" >&2
  exit 1
fi
sed -n '/^@@@@@@* summary$/,$p' "$autopkgtest_log"

if [ "$toolchains" = yes ]; then
  toolchains
fi

if [ "$suite" != bookworm ]; then
  cleanup
  trap - EXIT
  echo "clean room ($suite): done ($source_tree)"
  exit 0
fi

echo "== installed in a fresh minbase chroot, run, purged (at ${SECONDS} s)" | tee -a "$log"
install_root=$work/install
mmdebstrap "${mmdebstrap_options[@]}" --variant=minbase "$suite" "$install_root" \
  "${sources[@]}" >>"$log" 2>&1
mount_in "$install_root"
mkdir "$install_root/debs"
cp "${debs[@]}" "${extra[@]}" "$install_root/debs/"
# Every path but the virtual file systems and apt's and dpkg's own
# records, which installing and purging rightly change.
snapshot() {
  run "$install_root" find / -xdev -path /debs -prune -o -print |
    grep -Ev '^/(var/log|var/cache|var/lib/apt|tmp)(/|$)|^/var/lib/dpkg/(status|status-old|available|lock.*|triggers/.*)$' |
    LC_ALL=C sort
}
snapshot >"$work/before"
packages=()
for deb in "$install_root/debs/"*.deb; do packages+=("$(dpkg-deb -f "$deb" Package)"); done
run "$install_root" sh -c 'apt-get install -y -q ./debs/*.deb' >"$results/install.log" 2>&1 || {
  cat "$results/install.log"
  exit 1
}
grep -v '^(Reading database' "$results/install.log" | tail -n 3
run "$install_root" dpkg-query -W "${packages[@]}"
run "$install_root" reframe <docs/sample.rec >"$work/sample.out"
cmp "$work/sample.out" docs/sample.out
echo "reframe < docs/sample.rec: docs/sample.out, byte for byte"
run "$install_root" apt-get purge -y -q "${packages[@]}" >"$results/purge.log" 2>&1 || {
  cat "$results/purge.log"
  exit 1
}
grep -v '^(Reading database' "$results/purge.log" | tail -n 3
rm -r "$install_root/debs"
snapshot >"$work/after"
if ! diff "$work/before" "$work/after"; then
  echo "purging ${packages[*]} left the files above" >&2
  exit 1
fi
echo "purged: ${packages[*]}; no file left"
cleanup
trap - EXIT
echo "clean room: done ($source_tree)"
