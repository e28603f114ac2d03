#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# stage: 32-bit ARM, hard float (Debian armhf) under QEMU: the suite but the slow tests
# minutes: 1.5
# root: no
# alone: no
# where: tarball
# after:
# packages: cmake make g++-arm-linux-gnueabihf qemu-user-static libgtest-dev file
# commands: cmake ctest make arm-linux-gnueabihf-g++ qemu-arm-static file
#
# emulated_target in .ci/lib.sh says what it does.
# shellcheck source=.ci/lib.sh
source "$CI_CHECKOUT/.ci/lib.sh"

emulated_target arm-linux-gnueabihf "ARM, EABI5"
