#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Prints the entries under CHANGELOG.md's "## [Unreleased]", down to the
# next "## " heading, blank lines left out: nothing when the tree is the
# version its files carry. release.sh, bump-version.sh and check-version.sh
# read it; configuring reads the same rule in cmake/version.cmake.
#   packaging/unreleased.sh
set -euo pipefail
cd "$(dirname "$0")/.."
awk '/^## \[Unreleased\]/ { in_section = 1; next }
     /^## / { in_section = 0 }
     in_section && NF' CHANGELOG.md
