#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# stage: the README's quick start, and everything built in build/, warnings as errors
# minutes: 0.5
# root: no
# alone: no
# where: tarball
# after:
# packages: cmake g++ make libgtest-dev libbenchmark-dev
# commands: cmake g++ c++ make od awk sed tail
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
# Right after the block that holds it, the README shows what that command
# ends with, in a block of its own (```text): the dump of docs/sample.out.
quick_command='cmake -S . -B build && cmake --build build --target reframe -j2 && ./build/reframe < docs/sample.rec | od -A x -t x1z'
if ! grep -qxF "$quick_command" README.md; then
  echo "the README's first command is not the one CI runs: $quick_command"
  exit 1
fi
dump=$(od -A x -t x1z docs/sample.out)
# quick_output FILE: the lines of the first block after the one that holds
# the first command, if it is a text block; fails if there is none.
quick_output() {
  awk -v command="$quick_command" '
    state == 0 { if ($0 == command) state = 1; next }
    state == 1 { if (/^```/) state = 2; next }
    state == 2 { if (/^ *```/) { if ($0 != "```text") exit; state = 3 }; next }
    state == 3 { if ($0 == "```") { state = 4; exit } print }
    END { exit state != 4 }' "$1"
}
# The check rejects a README whose block lacks a line of the dump, or has
# one more.
shown=$(quick_output README.md) || true
awk -v last="$(tail -n 1 <<<"$dump")" '$0 != last' README.md >"$CI_LOGS/readme-short.md"
sed "s/^$(tail -n 1 <<<"$dump")\$/&\n&/" README.md >"$CI_LOGS/readme-long.md"
for copy in readme-short readme-long; do
  if [ "$(quick_output "$CI_LOGS/$copy.md")" = "$dump" ]; then
    echo "the check of the README's output block passes $CI_LOGS/$copy.md"
    exit 1
  fi
done
if [ "$shown" != "$dump" ]; then
  echo "README.md does not show, in a \`\`\`text block right after the quick-start commands, this dump of docs/sample.out:"
  echo "$dump"
  [ -z "$shown" ] || printf 'it shows:\n%s\n' "$shown"
  exit 1
fi
logged "$CI_LOGS/configure.log" cmake -S . -B build -DREFRAME_WERROR=ON
eval "$quick_command" >"$CI_LOGS/quick-start.log"
if [ "$(tail -n "$(wc -l <<<"$shown")" "$CI_LOGS/quick-start.log")" != "$shown" ]; then
  cat "$CI_LOGS/quick-start.log"
  echo "the README's first command did not end with the output the README shows for it:"
  echo "$shown"
  exit 1
fi
echo "the README's first command: the output the README shows, the dump of docs/sample.out"
logged "$CI_LOGS/build.log" cmake --build build -j"$CI_JOBS"
echo "built: build/"
# The program carries the tree's version, once: with +snapshot while
# CHANGELOG.md has entries under [Unreleased].
packaging/check-version.sh build/reframe >/dev/null
echo "build/reframe carries: $(LC_ALL=C grep -ao 'reframe version [[:graph:]]*' build/reframe)"
