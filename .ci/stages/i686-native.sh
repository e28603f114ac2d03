#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# stage: 32-bit x86 run natively: the suite but the slow tests, strace and the call filters too
# minutes: 1
# root: no
# alone: no
# where: tarball
# after:
# packages: cmake make g++-i686-linux-gnu libgtest-dev file strace
# commands: cmake ctest make i686-linux-gnu-g++ file strace
#
# The i686 build (cmake/i686-linux-gnu.cmake, static, 64-bit file offsets
# and times) in build-i686-native, run by this machine's x86-64 kernel
# itself rather than under QEMU, so that the growth and system-call tests
# meet a 32-bit program's own calls (fcntl64, fstatfs64, the *_time64
# calls): with CI set, none of them may skip, but for the one test that
# needs root where the stage runs as another user. Then the process tests
# again with every pipe growth refused, as the without-growth stage runs
# them (CI unset: the tests that need a grown pipe of their own skip).
# shellcheck source=.ci/lib.sh
source "$CI_CHECKOUT/.ci/lib.sh"

build='build-i686-native'
if [ "$(uname -m)" != x86_64 ]; then
  echo "this stage needs an x86-64 machine, whose kernel runs i386 programs; this is $(uname -m)"
  exit 1
fi
logged "$CI_LOGS/i686-native-configure.log" cmake -S . -B "$build" \
  -DCMAKE_TOOLCHAIN_FILE=cmake/i686-linux-gnu.cmake -DCMAKE_CROSSCOMPILING_EMULATOR= \
  -DREFRAME_WERROR=ON
logged "$CI_LOGS/i686-native-build.log" cmake --build "$build" -j"$CI_JOBS"
check_file "$build/reframe" "Intel 80386" "statically linked"
if ! "$build/reframe" </dev/null; then
  echo "this kernel does not run the i386 program (no IA32 emulation?)"
  exit 1
fi
ctest --test-dir "$build" --output-on-failure --no-tests=error -LE slow -j"$CI_JOBS"
show_skips "$build/Testing/Temporary/LastTest.log"
no_suite_skipped "$build/Testing/Temporary/LastTest.log" "the native i686 run"

logged "$CI_LOGS/i686-native-without-growth.log" env -u CI "$build/tests/without_pipe_growth" \
  "$build/tests/reframe_process_test" '--gtest_filter=-Large*'
show_skips "$CI_LOGS/i686-native-without-growth.log"
