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

# The test suites that may not skip in CI: the growth and system-call tests.
# With CI set they fail rather than skip where they cannot make their path;
# none may have been skipped either way, but for the one test that needs
# root, where the stage runs as another user.
no_skip_suites='PipeGrowthTest|ByteExactTest|LiveInputTest|FailureTest|RefusedCallTest|StraceLogTest|SystemCallTest|FaultInjectionTest'
# The one test that needs root, which for anyone else skips, saying so.
root_only_test='PipeGrowthTest.PipesOfAnotherUserAreNeverGrown'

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
allowed=""
[ "$EUID" = 0 ] || allowed=$root_only_test
if awk -v suites="$no_skip_suites" -v allowed="$allowed" '
    $0 ~ "^\\[  SKIPPED \\] (" suites ")\\." && $4 != allowed { found = 1; print }
    END { exit !found }' build/Testing/Temporary/LastTest.log; then
  echo "growth or system-call tests skipped in the README's test command (above)"
  exit 1
fi
