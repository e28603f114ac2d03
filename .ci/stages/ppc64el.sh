#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# stage: little-endian POWER (Debian ppc64el) under QEMU: the suite but the slow tests
# minutes: 1.5
# root: no
# alone: no
# where: tarball
# after:
# packages: cmake make g++-powerpc64le-linux-gnu qemu-user-static libgtest-dev file
# commands: cmake ctest make powerpc64le-linux-gnu-g++ qemu-ppc64le-static file
#
# emulated_target in .ci/lib.sh says what it does.
# shellcheck source=.ci/lib.sh
source "$CI_CHECKOUT/.ci/lib.sh"

emulated_target powerpc64le-linux-gnu "64-bit PowerPC"
