#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# stage: the README's quick start, and everything built in build/, warnings as errors
# minutes: 0.5
# root: no
# alone: no
# where: tarball
# after:
# packages: cmake g++ make libgtest-dev libbenchmark-dev
# commands: cmake g++ c++ make od
#
# The build tree build/ that the tests stage and several after it use. It
# is configured with warnings as errors first; the README's commands keep
# that setting. With --fast this is the checkout's own build/, as the
# README's commands leave it, configured the same way (the setting stays in
# its cache).
# shellcheck source=.ci/lib.sh
source "$CI_CHECKOUT/.ci/lib.sh"

# The README's first command, run from the very string that is compared
# with it: the program alone, and the hex dump of its output on the sample.
quick_command='cmake -S . -B build && cmake --build build --target reframe -j2 && ./build/reframe < docs/sample.rec | od -A x -t x1z'
if ! grep -qxF "$quick_command" README.md; then
  echo "the README's first command is not the one CI runs: $quick_command"
  exit 1
fi
logged "$CI_LOGS/configure.log" cmake -S . -B build -DREFRAME_WERROR=ON
eval "$quick_command" >"$CI_LOGS/quick-start.log"
dump=$(od -A x -t x1z docs/sample.out)
if [ "$(tail -n "$(wc -l <<<"$dump")" "$CI_LOGS/quick-start.log")" != "$dump" ]; then
  cat "$CI_LOGS/quick-start.log"
  echo "the README's first command did not end with this dump of docs/sample.out:"
  echo "$dump"
  exit 1
fi
echo "the README's first command: the dump of docs/sample.out"
logged "$CI_LOGS/build.log" cmake --build build -j"$CI_JOBS"
echo "built: build/"
# The program carries the tree's version, once: with +snapshot while
# CHANGELOG.md has entries under [Unreleased].
packaging/check-version.sh build/reframe >/dev/null
echo "build/reframe carries: $(LC_ALL=C grep -ao 'reframe version [[:graph:]]*' build/reframe)"
