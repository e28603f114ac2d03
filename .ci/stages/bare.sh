#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# stage: without GoogleTest and Google Benchmark: the program builds, the test command refuses
# minutes: 0.1
# root: no
# alone: no
# where: tarball
# after:
# packages: cmake g++ make
# commands: cmake ctest make g++ cmp
#
# In build-bare, configured as if neither were installed.
# shellcheck source=.ci/lib.sh
source "$CI_CHECKOUT/.ci/lib.sh"

logged "$CI_LOGS/bare-configure.log" cmake -S . -B build-bare -DREFRAME_WERROR=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
grep -q "GoogleTest not found" "$CI_LOGS/bare-configure.log"
grep -q "Google Benchmark not found" "$CI_LOGS/bare-configure.log"
logged "$CI_LOGS/bare-build.log" cmake --build build-bare -j"$CI_JOBS"
./build-bare/reframe <docs/sample.rec | cmp - docs/sample.out
if ctest --test-dir build-bare --output-on-failure --no-tests=error >"$CI_LOGS/bare-ctest.log" 2>&1; then
  echo "the test command passed with no tests built"
  exit 1
fi
cat "$CI_LOGS/bare-ctest.log"
grep -q "No tests were found" "$CI_LOGS/bare-ctest.log"
