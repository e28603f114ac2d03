#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# stage: licence lines, and one version everywhere
# minutes: 0.1
# root: no
# alone: no
# where: checkout
# after:
# packages: git
# commands: git
# shellcheck source=.ci/lib.sh
source "$CI_CHECKOUT/.ci/lib.sh"

# .ci/licensed-files names every file that must carry the licence line.
licensed=$(.ci/licensed-files)
unlicensed=""
while IFS= read -r file; do
  first_lines=$(head -n 2 "$file")
  [[ $first_lines == *'SPDX-License-Identifier: MIT'* ]] || unlicensed="$unlicensed $file"
done <<<"$licensed"
if [ -n "$unlicensed" ]; then
  echo "no 'SPDX-License-Identifier: MIT' line in the first two lines of:$unlicensed"
  exit 1
fi
packaging/check-version.sh
