#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# stage: formatting: clang-format over the C++ sources, ShellCheck over every shell script
# minutes: 0.1
# root: no
# alone: no
# where: tarball
# after:
# packages: git clang-format shellcheck
# commands: git clang-format shellcheck
# shellcheck source=.ci/lib.sh
source "$CI_CHECKOUT/.ci/lib.sh"

mapfile -t sources < <(git -C "$CI_CHECKOUT" ls-files '*.cc' '*.h')
clang-format --dry-run --Werror "${sources[@]}"
echo "clang-format: ${#sources[@]} files formatted as .clang-format says"
# Every shell script of the project; a check turned off carries its reason
# beside it, in the script. Every file of .ci/ but its Python is one of them.
scripts=(.ci/run .ci/licensed-files .ci/*.sh .ci/stages/*.sh packaging/*.sh tests/*.sh
  packaging/debian/tests/installed)
unchecked=$(git -C "$CI_CHECKOUT" ls-files .ci ':(exclude).ci/*.py' | grep -vxF -f <(printf '%s\n' "${scripts[@]}") || true)
if [ -n "$unchecked" ]; then
  echo "files of .ci/ that ShellCheck is not given: ${unchecked//$'\n'/ }"
  exit 1
fi
shellcheck --version | sed -n 2p
# -x: the stages source .ci/lib.sh, which is checked with each.
shellcheck -x "${scripts[@]}"
echo "shellcheck: ${#scripts[@]} scripts"
