#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# stage: the release's .deb packages installed system-wide with dpkg, run, removed
# minutes: 0.1
# root: yes
# alone: yes
# where: checkout
# after: release
# packages: dpkg
# commands: dpkg cmp
#
# It runs alone: while the packages are installed, /usr/bin/reframe and the
# library's CMake package are the system's, which another stage would find.
# shellcheck source=.ci/lib.sh
source "$CI_CHECKOUT/.ci/lib.sh"

version=$CI_VERSION
# The development package installs alone (the library is static and needs
# no runtime package); then the program beside it. Both run here, and go
# away again.
dpkg -i "out/reframe-dev_${version}_amd64.deb" >/dev/null
dpkg -i "out/reframe_${version}_amd64.deb" >/dev/null
/usr/bin/reframe <docs/sample.rec | cmp - docs/sample.out
test -f /usr/share/man/man1/reframe.1.gz
test -f /usr/include/reframe/reframe_filter.h
dpkg -r reframe-dev reframe >/dev/null
if command -v reframe >/dev/null; then echo "reframe still installed after dpkg -r"; exit 1; fi
echo "installed, run on the sample, removed: reframe-dev, reframe"
