#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# stage: differential fuzzing, 60 s
# minutes: 1.5
# root: no
# alone: no
# where: tarball
# after:
# packages: cmake make clang libclang-rt-14-dev
# commands: cmake make clang clang++
#
# The libFuzzer target, built by clang with AddressSanitizer and
# UndefinedBehaviorSanitizer in build-fuzz, from the seed corpus.
# shellcheck source=.ci/lib.sh
source "$CI_CHECKOUT/.ci/lib.sh"

logged "$CI_LOGS/fuzz-configure.log" env CXX=clang++ cmake -S . -B build-fuzz -DREFRAME_FUZZ=ON \
  -DREFRAME_SANITIZE=address,undefined -DREFRAME_BUILD_TESTS=OFF -DREFRAME_BUILD_BENCH=OFF \
  -DREFRAME_WERROR=ON
logged "$CI_LOGS/fuzz-build.log" cmake --build build-fuzz -j"$CI_JOBS" --target reframe_fuzz
corpus=$(mktemp -d)
cp tests/fuzz/corpus/* "$corpus"
# A failure prints the fuzzer's whole report and leaves its input in
# build-fuzz/ (crash-*, leak-*, timeout-*); a clean run, its final figures.
if ! ./build-fuzz/tests/fuzz/reframe_fuzz -max_total_time=60 -max_len=140000 -rss_limit_mb=4096 \
  -print_final_stats=1 -artifact_prefix=build-fuzz/ "$corpus" >"$CI_LOGS/fuzz.log" 2>&1; then
  cat "$CI_LOGS/fuzz.log"
  echo "the fuzzer found a failure; its input is kept in $PWD/build-fuzz/"
  exit 1
fi
tail -n 12 "$CI_LOGS/fuzz.log"
rm -rf "$corpus"
