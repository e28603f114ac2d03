#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# stage: ARM64 under QEMU: the suite but the slow tests
# minutes: 1.5
# root: no
# alone: no
# where: tarball
# after:
# packages: cmake make g++-aarch64-linux-gnu qemu-user-static libgtest-dev file
# commands: cmake ctest make aarch64-linux-gnu-g++ qemu-aarch64-static file
#
# emulated_target in .ci/lib.sh says what it does.
# shellcheck source=.ci/lib.sh
source "$CI_CHECKOUT/.ci/lib.sh"

emulated_target aarch64-linux-gnu "ARM aarch64"
