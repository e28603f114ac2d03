#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# stage: big-endian s390x under QEMU: the suite but the slow tests
# minutes: 1.5
# root: no
# alone: no
# where: tarball
# after:
# packages: cmake make g++-s390x-linux-gnu qemu-user-static libgtest-dev file
# commands: cmake ctest make s390x-linux-gnu-g++ qemu-s390x-static file
#
# emulated_target in .ci/lib.sh says what it does.
# shellcheck source=.ci/lib.sh
source "$CI_CHECKOUT/.ci/lib.sh"

emulated_target s390x-linux-gnu "IBM S/390"
