#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Writes the source tarball reframe-<version>.tar.gz into DIR (default out/)
# and prints its path: every file git tracks, as it is in the working tree,
# under reframe-<version>/, and nothing else (no .git, no build output, no
# untracked file). Normalized as the binary archives are: members in name
# order, owned by root, modes 0644 or 0755, every time SOURCE_DATE_EPOCH
# (the last commit's time unless set), no name or time in the gzip header.
# packaging/release.sh calls it on a clean checkout, where the working tree
# is the commit; CI calls it to test the tarball of what it checks.
# Needs git, gzip and python3.
#   packaging/source-tarball.sh [DIR]
set -euo pipefail
out=$(realpath -m "${1:-$(dirname "$0")/../out}")
cd "$(dirname "$0")/.."
version=$(packaging/check-version.sh)
# The checkout must be this source tree itself, not a repository around it
# (an unpacked tarball inside a packaging repository, say).
if [ "$(git rev-parse --show-toplevel 2>/dev/null)" != "$(pwd -P)" ]; then
  echo "source-tarball.sh: $(pwd -P) is not a git checkout of its own:" \
    "the tarball holds the files its git tracks" >&2
  exit 1
fi
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
fi
export SOURCE_DATE_EPOCH LC_ALL=C TZ=UTC

top=reframe-$version
tarball=$out/$top.tar.gz
mkdir -p "$out"
# The tracked files as they are in the working tree, in a tree object of
# their own: a copy of the index takes them in, so neither the index nor the
# working tree changes. On a clean checkout this is the commit's own tree.
index=$(mktemp)
trap 'rm -f "$index"' EXIT
cp "$(git rev-parse --git-path index)" "$index"
GIT_INDEX_FILE=$index git add --update
tree=$(GIT_INDEX_FILE=$index git write-tree)
git -c tar.umask=0022 archive --format=tar --prefix="$top/" "$tree" | gzip -n >"$tarball"
python3 packaging/normalize_archive.py "$tarball"
echo "$tarball"
