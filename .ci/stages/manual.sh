#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# stage: manual page
# minutes: 0.1
# root: no
# alone: no
# where: tarball
# after:
# packages: groff-base mandoc
# commands: groff mandoc
#
# docs/reframe.1 formatted by groff, its tables too, and linted by mandoc:
# any warning fails.
# shellcheck source=.ci/lib.sh
source "$CI_CHECKOUT/.ci/lib.sh"

groff -man -ww -Tutf8 docs/reframe.1 >/dev/null 2>"$CI_LOGS/groff.log"
groff -t -man -ww -Tutf8 docs/reframe.1 >/dev/null 2>>"$CI_LOGS/groff.log"
mandoc -Tlint -W warning docs/reframe.1 >>"$CI_LOGS/groff.log" 2>&1 || true
if [ -s "$CI_LOGS/groff.log" ]; then cat "$CI_LOGS/groff.log"; exit 1; fi
echo "groff and mandoc: no warning"
