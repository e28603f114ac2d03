#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# stage: without GoogleTest, Google Benchmark and strace: a quiet configure, the program builds, the test command refuses
# minutes: 0.1
# root: yes
# alone: no
# where: tarball
# after:
# packages: cmake g++ make
# commands: cmake ctest make g++ cmp dpkg dpkg-query unshare mount mknod
#
# In build-bare, each command run in a mount namespace whose /usr lacks
# every file of those packages, as on a machine with only a compiler, make
# and CMake: an overlay of /usr with a whiteout for each of them. Nothing is
# uninstalled, and nothing outside the namespace changes.
# shellcheck source=.ci/lib.sh
source "$CI_CHECKOUT/.ci/lib.sh"

# The paths to hide: every file of the installed packages, and each of
# their directories that holds nothing else; only the topmost of each.
mapfile -t packages < <(dpkg-query -W -f '${db:Status-Abbrev} ${Package}\n' libgtest-dev \
  libgmock-dev googletest 'libbenchmark*' strace 2>/dev/null | awk '$1 == "ii" { print $2 }')
declare -A hidden=()
if [ "${#packages[@]}" -gt 0 ]; then
  mapfile -t owned < <(dpkg -L "${packages[@]}" | LC_ALL=C sort -u -r)
else
  owned=()
fi
# (In reverse order, a directory's own paths come before it.)
for path in "${owned[@]}"; do
  if [ -L "$path" ] || { [ -e "$path" ] && [ ! -d "$path" ]; }; then
    hidden[$path]=1
  elif [ -d "$path" ]; then
    all=1
    for entry in "$path"/* "$path"/.[!.]*; do
      if [ -e "$entry" ] || [ -L "$entry" ]; then
        [ -n "${hidden[$entry]:-}" ] || all=0
      fi
    done
    [ "$all" = 0 ] || hidden[$path]=1
  fi
done
whiteouts=()
for path in "${!hidden[@]}"; do
  [ -n "${hidden[${path%/*}]:-}" ] && continue
  if [[ $path != /usr/* ]]; then
    echo "a file to hide lies outside /usr: $path"
    exit 1
  fi
  whiteouts+=("${path#/usr/}")
done
echo "hidden from the build: ${#whiteouts[@]} paths of ${packages[*]:-no package}"

# bare COMMAND...: runs it where those paths are absent. The layer of
# whiteouts lives on a tmpfs of the namespace's own.
layer=$(mktemp -d)
trap 'rm -rf "$layer"' EXIT
bare() {
  # shellcheck disable=SC2016 # the arguments expand in the namespace's shell
  unshare -m --propagation private bash -c '
    set -euo pipefail
    layer=$1
    count=$2
    shift 2
    mount -t tmpfs tmpfs "$layer"
    for path in "${@:1:count}"; do
      mkdir -p "$layer/${path%/*}"
      mknod "$layer/$path" c 0 0
    done
    shift "$count"
    mount -t overlay overlay -o "ro,lowerdir=$layer:/usr" /usr
    exec "$@"' bare "$layer" "${#whiteouts[@]}" "${whiteouts[@]}" "$@"
}
if bare test -e /usr/include/gtest/gtest.h || bare test -e /usr/include/benchmark/benchmark.h; then
  echo "the namespace still shows the GoogleTest or Google Benchmark headers"
  exit 1
fi

logged "$CI_LOGS/bare-configure.log" bare cmake -S . -B build-bare -DREFRAME_WERROR=ON
cat "$CI_LOGS/bare-configure.log"
if grep -E 'CMake (Warning|Deprecation Warning|Error)|Could NOT find' "$CI_LOGS/bare-configure.log"; then
  echo "configuring without the test and benchmark libraries warns, or says more (above)"
  exit 1
fi
for opening in "GoogleTest not found" "Google Benchmark not found"; do
  if [ "$(grep -c "$opening" "$CI_LOGS/bare-configure.log")" != 1 ]; then
    echo "configuring printed no line, or several, saying \"$opening\""
    exit 1
  fi
done
logged "$CI_LOGS/bare-build.log" bare cmake --build build-bare -j"$CI_JOBS"
bare ./build-bare/reframe <docs/sample.rec | cmp - docs/sample.out
if bare ctest --test-dir build-bare --output-on-failure --no-tests=error \
  >"$CI_LOGS/bare-ctest.log" 2>&1; then
  echo "the test command passed with no tests built"
  exit 1
fi
cat "$CI_LOGS/bare-ctest.log"
grep -q "No tests were found" "$CI_LOGS/bare-ctest.log"
