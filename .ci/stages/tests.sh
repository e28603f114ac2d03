#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# stage: the README's test command: every test, the 4.3 GiB stream (label slow) among them
# minutes: 1
# root: no
# alone: no
# where: tarball
# after: build
# packages: cmake g++ make libgtest-dev libbenchmark-dev strace
# commands: cmake ctest strace
#
# The README's command, run from the very string that is compared with it,
# on the build tree the build stage configured with warnings as errors. This
# is the one stage that runs the tests labelled slow; the others leave them
# out. With --fast: every test but the slow ones, and the skips listed (CI
# is as the caller has it: unset, a test that cannot run here skips).
# shellcheck source=.ci/lib.sh
source "$CI_CHECKOUT/.ci/lib.sh"

test_command='cmake -S . -B build && cmake --build build -j2 && ctest --test-dir build --output-on-failure --timeout 600 --no-tests=error'
if ! grep -qxF "$test_command" README.md; then
  echo "the README's test command is not the one CI runs: $test_command"
  exit 1
fi
if [ "$CI_FAST" = 1 ]; then
  ctest --test-dir build --output-on-failure --timeout 600 --no-tests=error -LE slow -j"$CI_JOBS"
  show_skips build/Testing/Temporary/LastTest.log
  exit 0
fi
eval "$test_command"
no_suite_skipped build/Testing/Temporary/LastTest.log "the README's test command"
