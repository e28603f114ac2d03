#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# stage: clang 14: the program, the library and the tests, warnings as errors, the tests but the slow ones
# minutes: 0.5
# root: no
# alone: no
# where: tarball
# after:
# packages: cmake make clang libgtest-dev strace
# commands: cmake ctest make clang clang++ strace
#
# Debian 12's clang, as GCC 12 builds everything in the other stages (the
# benchmarks are GCC's alone here; Debian 13 and unstable build them with
# clang too), in build-clang.
# shellcheck source=.ci/lib.sh
source "$CI_CHECKOUT/.ci/lib.sh"

clang++ --version | head -n 1
logged "$CI_LOGS/clang-configure.log" env CXX=clang++ cmake -S . -B build-clang -DREFRAME_WERROR=ON \
  -DREFRAME_BUILD_BENCH=OFF
logged "$CI_LOGS/clang-build.log" cmake --build build-clang -j"$CI_JOBS"
logged "$CI_LOGS/clang-ctest.log" ctest --test-dir build-clang --output-on-failure --no-tests=error \
  -LE slow -j"$CI_JOBS"
tail -n 3 "$CI_LOGS/clang-ctest.log"
