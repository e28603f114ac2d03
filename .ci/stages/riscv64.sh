#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# stage: 64-bit RISC-V (Debian riscv64) under QEMU: the suite but the slow tests
# minutes: 1.5
# root: no
# alone: no
# where: tarball
# after:
# packages: cmake make g++-riscv64-linux-gnu qemu-user-static libgtest-dev file
# commands: cmake ctest make riscv64-linux-gnu-g++ qemu-riscv64-static file
#
# emulated_target in .ci/lib.sh says what it does.
# shellcheck source=.ci/lib.sh
source "$CI_CHECKOUT/.ci/lib.sh"

emulated_target riscv64-linux-gnu "RISC-V"
