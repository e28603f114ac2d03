#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# stage: the source tarball, unpacked outside the checkout
# minutes: 0.1
# root: no
# alone: no
# where: checkout
# after:
# packages: git python3
# commands: git python3 gzip tar
#
# Every stage that says "where: tarball" runs in the unpacked tarball, not
# in the checkout: the sources must build and test with nothing but what the
# tarball holds, without git or the network. It holds the tracked files as
# they are in the working tree (packaging/source-tarball.sh makes it as the
# release does), and nothing else. The tarball goes to $CI_TARBALL, the tree
# to $CI_SOURCE, both in this run's own directory.
# shellcheck source=.ci/lib.sh
source "$CI_CHECKOUT/.ci/lib.sh"

made=$(packaging/source-tarball.sh "$(dirname "$CI_TARBALL")")
[ "$made" = "$CI_TARBALL" ]
tar -xzf "$CI_TARBALL" -C "$(dirname "$CI_SOURCE")"
cd "$CI_SOURCE"
echo "unpacked in $PWD, where the build trees of the stages that run there are"
if git rev-parse --git-dir >/dev/null 2>&1; then
  echo "the unpacked tarball is inside a git checkout"
  exit 1
fi
diff <(git -C "$CI_CHECKOUT" ls-files | LC_ALL=C sort) <(find . -type f | sed 's,^\./,,' | LC_ALL=C sort)
