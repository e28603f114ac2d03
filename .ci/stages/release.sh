#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# stage: release artifacts, built twice from two clones in two directories
# minutes: 0.5
# root: no
# alone: no
# where: checkout
# after:
# packages: git cmake g++ make g++-aarch64-linux-gnu g++-arm-linux-gnueabihf
# packages: g++-arm-linux-gnueabi g++-mingw-w64-x86-64 dpkg-dev file rpm
# packages: mandoc msitools wixl python3
# commands: git cmake cpack g++ make gzip file python3 sha256sum dpkg-shlibdeps dpkg-buildflags
# commands: dpkg-query rpmbuild mandoc wixl msibuild aarch64-linux-gnu-g++
# commands: arm-linux-gnueabihf-g++ arm-linux-gnueabi-g++ x86_64-w64-mingw32-g++-posix
#
# packaging/release.sh, from the last commit (what a release is made of),
# not the working tree: it needs the checkout's git. The release goes to
# out/, where the stages after it find it.
# shellcheck source=.ci/lib.sh
source "$CI_CHECKOUT/.ci/lib.sh"

version=$CI_VERSION
commit=$(git rev-parse HEAD)
builds=$(mktemp -d)
# The version check fails, naming the file, wherever a version differs
# from CMakeLists.txt's (or that has none): each case edits one file in a
# copy of the files it reads.
# shellcheck disable=SC2016 # sed scripts: their $ is sed's, not the shell's
for case in \
  'docs/reframe.1|s/"reframe [0-9][0-9.]*"/"reframe 0.0.1"/' \
  'CHANGELOG.md|0,/^## \[[0-9]/s/^## \[[0-9][0-9.]*\]/## [0.0.1]/' \
  'packaging/rpm/reframe.spec|s/^\(Version:[[:space:]]*\)[0-9][0-9.]*/\10.0.1/' \
  'packaging/rpm/reframe.spec|/^%changelog/,$s/ - [0-9][0-9.]*-\([^ ]*\)$/ - 0.0.1-\1/' \
  'packaging/debian/changelog|1s/^reframe ([0-9][0-9.]*-/reframe (0.0.1-/' \
  'CMakeLists.txt|s/^project(reframe VERSION [0-9][0-9.]* /project(reframe /'; do
  file=${case%%|*}
  rm -rf "$builds/versions"
  mkdir "$builds/versions"
  cp --parents CMakeLists.txt docs/reframe.1 CHANGELOG.md packaging/rpm/reframe.spec \
    packaging/debian/changelog packaging/check-version.sh packaging/unreleased.sh "$builds/versions/"
  sed -i "${case#*|}" "$builds/versions/$file"
  if cmp -s "$file" "$builds/versions/$file"; then
    echo "the case left $file as it was: ${case#*|}"
    exit 1
  fi
  if "$builds/versions/packaging/check-version.sh" >"$CI_LOGS/check-version.log" 2>&1; then
    cat "$CI_LOGS/check-version.log"
    echo "check-version.sh passed with another version in $file"
    exit 1
  fi
  grep "^$file: " "$CI_LOGS/check-version.log"
done
# A release is of a version: a tree with entries under [Unreleased] is
# refused (here one entry is added to the commit).
git clone -q . "$builds/unreleased"
git -C "$builds/unreleased" checkout -q "$commit"
sed -i '0,/^## \[Unreleased\]$/s//&\n\n- A change not yet released./' "$builds/unreleased/CHANGELOG.md"
git -C "$builds/unreleased" -c user.name=CI -c user.email=ci@example.org commit -qam unreleased
if "$builds/unreleased/packaging/release.sh" "$builds/unreleased.out" \
  >"$CI_LOGS/release-unreleased.log" 2>&1; then
  echo "release.sh built a tree with entries under [Unreleased]"
  exit 1
fi
grep -F '[Unreleased] has entries' "$CI_LOGS/release-unreleased.log"
[ ! -e "$builds/unreleased.out" ]
# The program of that tree carries the version with +snapshot; the version
# check passes it, and fails a copy with other bytes in the version's place
# (the same length), naming the copy.
logged "$CI_LOGS/unreleased-configure.log" cmake -S "$builds/unreleased" \
  -B "$builds/unreleased-build" -DREFRAME_WERROR=ON -DREFRAME_BUILD_TESTS=OFF \
  -DREFRAME_BUILD_BENCH=OFF
logged "$CI_LOGS/unreleased-build.log" cmake --build "$builds/unreleased-build" --target reframe \
  -j"$CI_JOBS"
program=$builds/unreleased-build/reframe
[ "$(LC_ALL=C grep -ao 'reframe version [[:graph:]]*' "$program")" = \
  "reframe version $version+snapshot" ]
"$builds/unreleased/packaging/check-version.sh" "$program" >/dev/null
LC_ALL=C sed 's/reframe version [0-9]/reframe version X/' "$program" >"$builds/other-version"
if [ "$(wc -c <"$builds/other-version")" != "$(wc -c <"$program")" ] ||
  cmp -s "$program" "$builds/other-version"; then
  echo "the copy of $program is not one of the same length with other version bytes"
  exit 1
fi
if "$builds/unreleased/packaging/check-version.sh" "$builds/other-version" \
  >"$CI_LOGS/check-version.log" 2>&1; then
  cat "$CI_LOGS/check-version.log"
  echo "check-version.sh passed a program carrying another version"
  exit 1
fi
grep "^$builds/other-version: carries 'reframe version X" "$CI_LOGS/check-version.log"
# It fails, too, a copy of the same length with no version string, the
# program twice over (two strings), and a path with no file.
LC_ALL=C sed 's/reframe version /reframe_version /' "$program" >"$builds/no-version"
cat "$program" "$program" >"$builds/two-versions"
if [ "$(wc -c <"$builds/no-version")" != "$(wc -c <"$program")" ] ||
  LC_ALL=C grep -aq 'reframe version ' "$builds/no-version"; then
  echo "the copy of $program is not one of the same length without a version string"
  exit 1
fi
snapshot="reframe version $version+snapshot"
for case in \
  "no-version|carries no \"reframe version ...\" string; '$snapshot' expected" \
  "two-versions|carries 2 version strings, '$snapshot', '$snapshot'; one expected, '$snapshot'" \
  "no-such-file|no such file, or it cannot be read"; do
  if "$builds/unreleased/packaging/check-version.sh" "$builds/${case%%|*}" \
    >"$CI_LOGS/check-version.log" 2>&1; then
    cat "$CI_LOGS/check-version.log"
    echo "check-version.sh passed $builds/${case%%|*}"
    exit 1
  fi
  if ! grep -F "$builds/${case%%|*}: ${case#*|}" "$CI_LOGS/check-version.log"; then
    cat "$CI_LOGS/check-version.log"
    echo "check-version.sh failed $builds/${case%%|*}, but without saying: ${case#*|}"
    exit 1
  fi
done
# The bump that cutting a release starts with, on that tree: every file
# carries the next major version, [Unreleased] is left empty, and the
# consumer asks for the new major version.
next="$((${version%%.*} + 1)).0.0"
"$builds/unreleased/packaging/bump-version.sh" "$next"
[ "$("$builds/unreleased/packaging/check-version.sh")" = "$next" ]
[ -z "$(awk '/^## \[Unreleased\]/ { s = 1; next } /^## / { s = 0 } s && NF' \
  "$builds/unreleased/CHANGELOG.md")" ]
grep -q "find_package(reframe ${next%%.*}.0 REQUIRED)" \
  "$builds/unreleased/tests/consumer/CMakeLists.txt"
grep -q "find_package(reframe ${next%%.*}.0 REQUIRED)" "$builds/unreleased/docs/library.md"
grep -q "find_package(reframe ${next%%.*}.0 REQUIRED)" "$builds/unreleased/README.md"
# With [Unreleased] empty, the program rebuilt there carries the plain
# version: the changed CHANGELOG.md configures again.
logged "$CI_LOGS/unreleased-build.log" cmake --build "$builds/unreleased-build" --target reframe \
  -j"$CI_JOBS"
[ "$(LC_ALL=C grep -ao 'reframe version [[:graph:]]*' "$program")" = "reframe version $next" ]
"$builds/unreleased/packaging/check-version.sh" "$program" >/dev/null
echo "the program carries 'reframe version $version+snapshot' with entries under [Unreleased]," \
  "'reframe version $next' once $next is cut"
# The commit itself: as a release right after a version is cut; while
# [Unreleased] has entries, release.sh refuses it (shown above) and CI
# builds it as a snapshot.
# The two clones build at once, each into its own directory beside it;
# release-one.log and release-two.log keep what each printed.
git clone -q . "$builds/one/reframe"
git -C "$builds/one/reframe" checkout -q "$commit"
git clone -q . "$builds/two/somewhere/else"
git -C "$builds/two/somewhere/else" checkout -q "$commit"
# release_twice OPTION...: both builds; the status has bit 1 set if the
# first failed, bit 2 if the second did.
release_twice() {
  local one two status=0
  "$builds/one/reframe/packaging/release.sh" "$@" "$builds/one/reframe.out" \
    >"$CI_LOGS/release-one.log" 2>&1 &
  one=$!
  "$builds/two/somewhere/else/packaging/release.sh" "$@" "$builds/two/somewhere/else.out" \
    >"$CI_LOGS/release-two.log" 2>&1 &
  two=$!
  wait "$one" || status=1
  wait "$two" || status=$((status + 2))
  return "$status"
}
release_status=0
release_twice || release_status=$?
if [ "$release_status" = 3 ] && grep -qF '[Unreleased] has entries' "$CI_LOGS/release-one.log" &&
  grep -qF '[Unreleased] has entries' "$CI_LOGS/release-two.log"; then
  echo "not a release: CHANGELOG.md has entries under [Unreleased]; built as a snapshot"
  release_status=0
  release_twice --snapshot || release_status=$?
fi
if [ "$release_status" != 0 ]; then
  [ $((release_status & 1)) = 0 ] || cat "$CI_LOGS/release-one.log"
  [ $((release_status & 2)) = 0 ] || cat "$CI_LOGS/release-two.log"
  echo "packaging/release.sh failed (logs: $CI_LOGS/release-one.log, $CI_LOGS/release-two.log)"
  exit 1
fi
# Every artifact and SHA256SUMS byte for byte the same; the release holds
# each artifact it must and nothing else, and SHA256SUMS lists each of them
# and nothing else.
diff -r "$builds/one/reframe.out" "$builds/two/somewhere/else.out"
(cd "$builds/one/reframe.out" && sha256sum --strict -c SHA256SUMS)
printf '%s\n' "reframe-$version.tar.gz" "reframe_${version}_amd64.deb" \
  "reframe-dev_${version}_amd64.deb" "reframe_${version}_arm64.deb" \
  "reframe_${version}_armhf.deb" "reframe-$version-1.x86_64.rpm" \
  "reframe-$version-1.aarch64.rpm" "reframe-$version-linux-x86_64.tar.gz" \
  "reframe-$version-linux-aarch64.tar.gz" "reframe-$version-linux-armhf.tar.gz" \
  "reframe-$version-linux-armel.tar.gz" \
  "reframe-$version-windows-x86_64.zip" "reframe-$version-windows-x86_64.msi" \
  "reframe-$version-build-info.txt" |
  LC_ALL=C sort >"$builds/expected"
find "$builds/one/reframe.out" -mindepth 1 -maxdepth 1 ! -name SHA256SUMS -printf '%f\n' |
  LC_ALL=C sort >"$builds/held"
sed 's/^[0-9a-f]\{64\}  //' "$builds/one/reframe.out/SHA256SUMS" | LC_ALL=C sort >"$builds/listed"
if ! diff "$builds/expected" "$builds/held"; then
  echo "the release does not hold what it must (<) or holds more (>)"
  exit 1
fi
if ! diff "$builds/held" "$builds/listed"; then
  echo "SHA256SUMS does not list each artifact (<) or lists more (>)"
  exit 1
fi
# The build-info file names the commit, the compilers and C libraries the
# programs were built with, and the packing tools with the libraries that
# write the packages' payloads: dpkg (dpkg-shlibdeps asks it for the .deb's
# dependencies), libarchive and the compression libraries that CPack and
# rpmbuild load, and msitools and wixl with the MSI's own libraries.
info="$builds/one/reframe.out/reframe-$version-build-info.txt"
grep -qx "Commit: $commit" "$info"
for package in g++-12 libc6-dev:amd64 libstdc++-12-dev:amd64 g++-12-aarch64-linux-gnu \
  libc6-dev-arm64-cross g++-12-arm-linux-gnueabihf libc6-dev-armhf-cross \
  libstdc++-12-dev-armhf-cross binutils-arm-linux-gnueabihf g++-12-arm-linux-gnueabi \
  libc6-dev-armel-cross libstdc++-12-dev-armel-cross binutils-arm-linux-gnueabi \
  g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev binutils-x86-64-linux-gnu \
  cmake rpm dpkg libarchive13:amd64 zlib1g:amd64 liblzma5:amd64 libzstd1:amd64 libbz2-1.0:amd64 \
  msitools wixl libmsi0:amd64 libgcab-1.0-0:amd64 libgsf-1-114:amd64; do
  grep -q "^ $package " "$info" || {
    cat "$info"
    echo "the build-info file lacks $package"
    exit 1
  }
done
rm -rf out
mv "$builds/one/reframe.out" out
rm -rf "$builds"
ls -l out
echo "SHA256SUMS of the release of $commit, built twice:"
cat out/SHA256SUMS
