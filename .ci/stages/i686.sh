#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# stage: 32-bit x86 (Debian i386) under QEMU: the suite but the slow tests
# minutes: 1.5
# root: no
# alone: no
# where: tarball
# after:
# packages: cmake make g++-i686-linux-gnu qemu-user-static libgtest-dev file
# commands: cmake ctest make i686-linux-gnu-g++ qemu-i386-static file
#
# emulated_target in .ci/lib.sh says what it does.
# shellcheck source=.ci/lib.sh
source "$CI_CHECKOUT/.ci/lib.sh"

emulated_target i686-linux-gnu "Intel 80386"
