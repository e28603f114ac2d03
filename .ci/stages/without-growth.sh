#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# stage: the process tests with every pipe growth refused, the tests' own pipes too
# minutes: 0.3
# root: no
# alone: no
# where: tarball
# after: tests
# packages: strace
# commands: strace
#
# As for a test process that may grow no pipe at all (a sandbox that filters
# F_SETPIPE_SZ): every F_SETPIPE_SZ of the test process and the programs it
# starts fails with EPERM. A test passes, or skips saying why: CI is unset
# here, as the tests that need a grown pipe of their own cannot run, and the
# skips are listed. (The README's test command, in the tests stage, runs the
# program as a user over its pipe-memory limit and under a low
# pipe-max-size.) About 40 s.
# shellcheck source=.ci/lib.sh
source "$CI_CHECKOUT/.ci/lib.sh"

# The tests each run takes: all but the 4.3 GiB stream, then those that read
# strace's log, again with poll() routed through ppoll.
all_but_large='-Large*'
strace_tests='StraceLogTest.*:SystemCallTest.*:FaultInjectionTest.*'

without_growth=(build/tests/without_pipe_growth build/tests/reframe_process_test)
logged "$CI_LOGS/without-growth.log" env -u CI "${without_growth[@]}" "--gtest_filter=$all_but_large"
logged "$CI_LOGS/without-growth-ppoll.log" env -u CI LD_PRELOAD="$PWD/build/tests/libpoll_as_ppoll.so" \
  REFRAME_TEST_PPOLL=1 "${without_growth[@]}" "--gtest_filter=$strace_tests"
show_skips "$CI_LOGS/without-growth.log"
show_skips "$CI_LOGS/without-growth-ppoll.log"
