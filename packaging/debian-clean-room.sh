#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian package in a clean room, as Debian's own builders do:
#  1. a minimal Debian 12 (bookworm) chroot made now with mmdebstrap
#     (variant buildd: the essential packages and build-essential), from
#     the Debian archive this machine's apt uses;
#  2. the tarball as reframe_<version>.orig.tar.gz, packaging/debian as
#     debian/, only what debian/control's Build-Depends name installed
#     (apt-get build-dep, no recommends), and dpkg-buildpackage run there by
#     an ordinary user with a bare environment and no fakeroot (the package
#     says Rules-Requires-Root: no). The tests run in dh_auto_test, with
#     /proc and a pseudo-terminal instance of its own mounted; then the
#     strace tests run again with strace off the PATH: they skip, saying
#     so, and with CI set they fail;
#  3. lintian, here on the results, at pedantic level: any tag not
#     overridden (debian/*lintian-overrides say why) fails;
#  4. a second fresh chroot (variant minbase) gets the built package, and
#     each further .deb given, installed with apt; the program is run on
#     docs/sample.rec and must write docs/sample.out byte for byte; then
#     the packages are purged, and every file they brought must be gone.
# The results (.deb, .dsc, .changes, .buildinfo, sources and build log) go
# into DIR. Every mount is made in a mount namespace of this script's own
# and undone when the script ends, however it ends; the chroots are
# removed then too. Needs root (chroot, mount), mmdebstrap, lintian and
# the network to the archive.
#   packaging/debian-clean-room.sh TARBALL DIR [DEB...]
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: packaging/debian-clean-room.sh TARBALL DIR [DEB...]" >&2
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
  exec env REFRAME_CLEAN_ROOM_NS=1 unshare --mount --propagation private -- "$self" \
    "$tarball" "$results" "${extra[@]}"
fi

name=$(basename "$tarball")
version=${name#reframe-}
version=${version%.tar.gz}
if [ "$name" != "reframe-$version.tar.gz" ] || [ -z "$version" ]; then
  echo "$tarball: not named reframe-<version>.tar.gz" >&2
  exit 1
fi
for command in mmdebstrap lintian chroot mount umount; do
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
  local status=$? i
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

# The Debian 12 sources of this machine's apt (the archive, its updates and
# security updates), as one-line entries for the chroots.
mapfile -t sources < <(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' \
  'Identifier: Packages' 'Origin: Debian' "Architecture: $(dpkg --print-architecture)" |
  awk '$2 ~ /^bookworm(-updates|-security)?$/ && $3 == "main" { print "deb " $1 " " $2 " main" }' |
  LC_ALL=C sort -u)
if [ "${#sources[@]}" = 0 ]; then
  echo "debian-clean-room.sh: this machine's apt has no Debian 12 (bookworm) main sources" >&2
  exit 1
fi
printf 'chroot sources: %s\n' "${sources[@]}" | tee -a "$log"

# The chroots are thrown away after the run: dpkg need not sync each file
# to disk, and apt's package lists stay for the installs that follow.
mmdebstrap_options=(--mode=root --dpkgopt=force-unsafe-io --skip=cleanup/apt/lists)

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
  chroot "$build_root" runuser -u builder -- env -i PATH=/usr/bin:/bin HOME=/home/builder \
    LC_ALL=C.UTF-8 DEB_BUILD_OPTIONS=parallel=2 sh -c 'cd "/build/reframe-$0" && exec "$@"' \
    "$version" "$@"
}

echo "== the build chroot: Debian 12, variant buildd (at ${SECONDS} s)" | tee -a "$log"
mmdebstrap "${mmdebstrap_options[@]}" --variant=buildd bookworm "$build_root" "${sources[@]}" \
  >>"$log" 2>&1
mount_in "$build_root"
run "$build_root" useradd --create-home builder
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
build_dir=obj-$(run "$build_root" dpkg-architecture -qDEB_HOST_GNU_TYPE)
# The tests that skipped, each with its reason.
awk '/: Skipped$/ { getline reason }
     /^\[  SKIPPED \] [^ ]+ \([0-9]+ ms\)$/ { print "  skipped: " $4 ": " reason; n++; reason = "" }
     END { if (n == 0) print "  no test skipped" }' \
  "$build_root/build/reframe-$version/$build_dir/Testing/Temporary/LastTest.log"

echo "== the strace tests again, with strace off the PATH (at ${SECONDS} s)" | tee -a "$log"
# Every command but strace, on a PATH of its own; no other test runs strace.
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

echo "== lintian, pedantic (at ${SECONDS} s)" | tee -a "$log"
# lintian unpacks what it checks, which wants no root: it runs as nobody.
chmod -R a+rX "$results"
runuser -u nobody -- env HOME=/nonexistent lintian --pedantic --display-info --fail-on error,warning,info,pedantic \
  "$results/reframe_$version-1.dsc" "$changes"
echo "lintian: nothing but overridden tags"

echo "== installed in a fresh minbase chroot, run, purged (at ${SECONDS} s)" | tee -a "$log"
install_root=$work/install
mmdebstrap "${mmdebstrap_options[@]}" --variant=minbase bookworm "$install_root" \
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
