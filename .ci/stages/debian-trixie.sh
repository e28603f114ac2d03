#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# stage: Debian 13 (trixie) clean room: the package, and the suite's compilers
# minutes: 3
# root: yes
# alone: no
# background: yes
# where: checkout
# after: tarball
# packages: mmdebstrap
# commands: mmdebstrap chroot unshare mount umount runuser
#
# clean_room in .ci/lib.sh says what the clean room does; from the source
# tarball the other stages test. Then, in the same chroot (--toolchains):
# the README's quick start with the suite's GCC (GCC 14), and clang 19, each
# with warnings as errors and the tests but the slow ones.
# Also the program and the library with libc++, byte for byte on the
# fixtures, and misc-include-cleaner over every file compiled there.
# shellcheck source=.ci/lib.sh
source "$CI_CHECKOUT/.ci/lib.sh"

clean_room trixie --toolchains "$CI_TARBALL"
