#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What .ci/run and every stage of .ci/stages/ share, sourced by each. A
# stage runs through .ci/run, which sets, before it starts:
#   CI_CHECKOUT  the checkout, where the logs are and git answers
#   CI_LOGS      $CI_CHECKOUT/build-logs, every stage's logs
#   CI_WORK      this run's own directory outside the checkout (the source
#                tarball and its unpacked tree), removed when the run passes
#   CI_SOURCE    where the stages that say "where: tarball" run: the unpacked
#                tarball, or the checkout itself with --fast
#   CI_TARBALL   the source tarball, once the tarball stage has made it
#   CI_VERSION   the version, as packaging/check-version.sh gives it
#   CI_JOBS      how many jobs a stage's builds and test runs may take
#   CI_FAST      1 with --fast, else 0
set -euo pipefail
: "${CI_LOGS:?a stage runs through .ci/run: .ci/run NAME}"

# The run says when each stage starts, in seconds since it began.
stage() { echo "== $1 (at ${SECONDS} s)"; }

# Runs a command with its output kept in the log $1; shows the whole log if
# the command fails.
logged() {
  local log=$1
  shift
  if ! "$@" >"$log" 2>&1; then
    cat "$log"
    echo "failed ($log): $*"
    return 1
  fi
}

# Lists the tests that skipped, with the reason each gave, from the
# GoogleTest output in the log $1 (a test program's own, or ctest's
# Testing/Temporary/LastTest.log: where each test binary is one ctest entry,
# a cross build, ctest itself cannot show them).
show_skips() {
  echo "skipped tests in $1:"
  awk '/: Skipped$/ { getline reason }
       /^\[  SKIPPED \] [^ ]+ \([0-9]+ ms\)$/ { print "  " $4 ": " reason; n++; reason = "" }
       END { if (n == 0) print "  none" }' "$1"
}
# The names alone of the tests that skipped in the log $1, one a line.
skipped_tests() {
  awk '/^\[  SKIPPED \] [^ ]+ \([0-9]+ ms\)$/ { print $4 }' "$1"
}

# The test suites that may not skip in CI: the growth and system-call tests.
# With CI set they fail rather than skip where they cannot make their path;
# none may have been skipped either way, but for the one test that needs
# root, where the stage runs as another user.
no_skip_suites='PipeGrowthTest|ByteExactTest|LiveInputTest|FailureTest|RefusedCallTest|StraceLogTest|SystemCallTest|FaultInjectionTest'
# The one test that needs root, which for anyone else skips, saying so.
root_only_test='PipeGrowthTest.PipesOfAnotherUserAreNeverGrown'

# Fails, listing them, if growth or system-call tests skipped in the
# GoogleTest output in the log $1 (as show_skips reads it); $2 says which
# run that was.
no_suite_skipped() {
  local allowed=""
  [ "$EUID" = 0 ] || allowed=$root_only_test
  if awk -v suites="$no_skip_suites" -v allowed="$allowed" '
      $0 ~ "^\\[  SKIPPED \\] (" suites ")\\." && $4 != allowed { found = 1; print }
      END { exit !found }' "$1"; then
    echo "growth or system-call tests skipped in $2 (above)"
    return 1
  fi
}

# `file` says what a program is: $1 the program, then patterns that must all
# be in the description.
check_file() {
  local description pattern
  description=$(file -b "$1")
  echo "$1: $description"
  shift
  for pattern in "$@"; do
    if ! grep -qF "$pattern" <<<"$description"; then
      echo "expected \"$pattern\" in that description"
      return 1
    fi
  done
}

# The stages of each emulated Debian architecture (aarch64, s390x, armhf,
# armel, i686, ppc64el, riscv64): emulated_target TARGET MACHINE builds the
# program, the library and the tests for TARGET (cmake/TARGET.cmake, static)
# in build-TARGET, checks that `file` calls the program MACHINE's, and runs
# the suite but the slow tests under QEMU. The strace tests skip there, as
# strace would trace the emulator, and the list of skips names each with its
# reason. (The allocation test hooks glibc's allocator, which a static build
# links in whole: it is not built for these targets.)
emulated_target() {
  local target=$1 machine=$2
  logged "$CI_LOGS/$target-configure.log" cmake -S . -B "build-$target" \
    -DCMAKE_TOOLCHAIN_FILE="cmake/$target.cmake" -DREFRAME_WERROR=ON
  logged "$CI_LOGS/$target-build.log" cmake --build "build-$target" -j"$CI_JOBS"
  check_file "build-$target/reframe" "$machine" "statically linked"
  ctest --test-dir "build-$target" --output-on-failure --no-tests=error -LE slow -j"$CI_JOBS"
  show_skips "build-$target/Testing/Temporary/LastTest.log"
}

# The debian-* stages: clean_room SUITE OPTION... TARBALL DEB... runs
# packaging/debian-clean-room.sh for SUITE from TARBALL, into
# $CI_LOGS/debian/SUITE, its output in $CI_LOGS/debian/SUITE.log: a chroot
# made from Debian's archive with build-essential and the Build-Depends
# alone, dpkg-buildpackage as an ordinary user without fakeroot, the tests
# but the slow ones run there (CI not set: a test that cannot run skips and
# says why) and no compiler warning, the strace tests again without strace
# (skipping, saying so; with CI set, failing), the suite's own lintian
# --pedantic on the results, and the package's autopkgtest on the built
# packages; then what the stage adds. Making a chroot waits mostly on the
# archive, so these stages run in the background, beside the others.
# docs/platforms.md lists the versions a run saw. It prints the log's
# summary lines, or the whole log if the clean room failed.
clean_room() {
  local suite=$1 log=$CI_LOGS/debian/$1.log
  shift
  local options=() summary
  while [[ $1 == --* ]]; do
    options+=("$1")
    shift
  done
  rm -rf "$CI_LOGS/debian/$suite" "$log"
  mkdir -p "$CI_LOGS/debian"
  if ! "$CI_CHECKOUT/packaging/debian-clean-room.sh" --suite "$suite" "${options[@]}" "$1" \
    "$CI_LOGS/debian/$suite" "${@:2}" >"$log" 2>&1; then
    cat "$log"
    echo "the clean-room build failed for $suite (log: $log)"
    return 1
  fi
  summary='^(== |[0-9]+% tests passed|g\+\+ |clang version|Debian clang|lintian v|no compiler warning|includes: |libc\+\+: |reframe_|installed |clean room)'
  grep -E "$summary" "$log" || true
}
