#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# stage: the suite but the slow tests under AddressSanitizer and UndefinedBehaviorSanitizer
# minutes: 1.5
# root: no
# alone: no
# where: tarball
# after:
# packages: cmake g++ make libgtest-dev strace
# commands: cmake ctest make g++ strace
#
# Built by GCC, in build-asan: clang's sanitizer runtime makes a varying
# number of close() calls at start-up, which the strace tests, counting
# calls to meet the one they fault, cannot allow for.
# shellcheck source=.ci/lib.sh
source "$CI_CHECKOUT/.ci/lib.sh"

logged "$CI_LOGS/asan-configure.log" cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DREFRAME_SANITIZE=address,undefined -DREFRAME_BUILD_BENCH=OFF -DREFRAME_WERROR=ON
logged "$CI_LOGS/asan-build.log" cmake --build build-asan -j"$CI_JOBS"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure --no-tests=error -LE slow -j"$CI_JOBS"
