#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# stage: Debian 12 (bookworm) clean room: the package, installed beside the release's reframe-dev
# minutes: 2
# root: yes
# alone: no
# background: yes
# where: checkout
# after: release
# packages: mmdebstrap dpkg
# commands: mmdebstrap chroot unshare mount umount runuser dpkg-deb
#
# clean_room in .ci/lib.sh says what the clean room does; from the
# release's source tarball. Then the package is installed into a second
# fresh chroot beside the release's reframe-dev of the same upstream
# version, run on the sample, and purged leaving no file (GCC 12 and clang
# 14 build the suite on this machine, in the other stages). It needs the
# release in out/, so it starts once the release stage has passed.
# shellcheck source=.ci/lib.sh
source "$CI_CHECKOUT/.ci/lib.sh"

version=$CI_VERSION
clean_room bookworm "out/reframe-$version.tar.gz" "out/reframe-dev_${version}_amd64.deb"
unpacked=$(mktemp -d)
dpkg-deb -x "$CI_LOGS/debian/bookworm/reframe_$version-1_amd64.deb" "$unpacked"
[ "$(head -n 1 "$unpacked/usr/share/doc/reframe/copyright")" = \
  'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ]
test -f "$unpacked/usr/share/man/man1/reframe.1.gz"
rm -rf "$unpacked"
