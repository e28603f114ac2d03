#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# stage: coverage of reframe/ by the suite but the slow tests
# minutes: 1.5
# root: no
# alone: no
# where: tarball
# after:
# packages: cmake g++ make python3 libgtest-dev strace gcovr
# commands: cmake ctest make g++ python3 strace gcovr
#
# tests/coverage.sh in build-coverage. No threshold: the table is printed
# for a reader, and every test must pass in the instrumented build.
# shellcheck source=.ci/lib.sh
source "$CI_CHECKOUT/.ci/lib.sh"

tests/coverage.sh build-coverage
