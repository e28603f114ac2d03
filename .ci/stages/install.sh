#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# stage: install and a library consumer
# minutes: 0.1
# root: no
# alone: no
# where: tarball
# after: tests
# packages: cmake g++ make python3
# commands: cmake make g++ python3 cmp xargs find
#
# build/ installed into a directory of its own, and the consumers built
# against it in build-consumer and build-readme-example.
# shellcheck source=.ci/lib.sh
source "$CI_CHECKOUT/.ci/lib.sh"

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
logged "$CI_LOGS/install.log" cmake --install build --prefix "$prefix"
logged "$CI_LOGS/consumer-configure.log" cmake -S tests/consumer -B build-consumer \
  -DCMAKE_PREFIX_PATH="$prefix"
cmake --build build-consumer
# The library linked into the program, and into a shared object (which
# needs it position-independent) that a program uses.
./build-consumer/consumer
./build-consumer/consumer_shared
# The library's documented example, word for word, against the same install:
# its output on the sample is the program's, and it says what docs/library.md
# says it does.
python3 tests/consumer/extract_readme_example.py docs/library.md build-readme-example/src >/dev/null
logged "$CI_LOGS/readme-example-configure.log" cmake -S build-readme-example/src \
  -B build-readme-example -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_FLAGS="-Werror -Wall -Wextra -Wpedantic -Wconversion -Wshadow"
cmake --build build-readme-example
./build-readme-example/consumer <docs/sample.rec 2>build-readme-example/stderr |
  cmp - docs/sample.out
[ "$(cat build-readme-example/stderr)" = "3 record(s), 50 bytes out" ]
# The README's way to uninstall, from the list the install left in build/:
# nothing but directories stays behind.
uninstall="sudo xargs -d '\\n' rm -f -- < build/install_manifest.txt"
if ! grep -qxF "$uninstall" README.md; then
  echo "the README's uninstall command is not the one CI runs: $uninstall"
  exit 1
fi
[ -s build/install_manifest.txt ]
# It removes what the list names: here that must be files the install put
# in $prefix, each line a path under it.
outside=$(awk -v prefix="$prefix/" 'index($0, prefix) != 1 || /\/\.\.?(\/|$)/' build/install_manifest.txt)
if [ -n "$outside" ]; then
  echo "$outside"
  echo "build/install_manifest.txt names paths outside $prefix (above): nothing removed"
  exit 1
fi
eval "${uninstall#sudo }"
if [ -n "$(find "$prefix" ! -type d)" ]; then
  find "$prefix" ! -type d
  echo "the README's uninstall command left these files"
  exit 1
fi
echo "the README's uninstall command removed $(wc -l <build/install_manifest.txt) files"
