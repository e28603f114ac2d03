#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# stage: RPM: packaging/rpm/reframe.spec built from the source tarball, its tests in %check
# minutes: 0.5
# root: no
# alone: no
# where: checkout
# after: release
# packages: rpm rpmlint rpm2cpio cpio elfutils cmake g++ make libgtest-dev strace file
# commands: rpmbuild rpmlint rpm rpm2cpio cpio eu-strip find-debuginfo cmake make g++ strace
# commands: file cmp timeout
#
# The command docs/packaging.md gives packagers on Debian ("For
# packagers"), with the tarball in out/. Debian's rpm database holds no
# package, so rpmbuild cannot find the BuildRequires and is told not to
# look (--nodeps): the Debian packages this stage installs (cmake, g++,
# make, gzip, libgtest-dev, strace) stand in for them. Debian's rpm lacks the
# CMake macros the spec uses, and Fedora's debuginfo split:
# packaging/rpm/debian.macros gives them. In CI the tests run as root with
# CI set, so the strace tests must run.
# shellcheck source=.ci/lib.sh
source "$CI_CHECKOUT/.ci/lib.sh"

version=$CI_VERSION
rpmtop=$(mktemp -d)
# shellcheck disable=SC2016 # the command as docs/packaging.md gives it, $PWD and all
rpm_command='rpmbuild -ba --nodeps --load packaging/rpm/debian.macros --define "_topdir $PWD/rpmbuild" --define "_sourcedir $PWD/out" packaging/rpm/reframe.spec'
if ! grep -qxF "$rpm_command" <(sed 's/^ *//' docs/packaging.md); then
  echo "docs/packaging.md does not give the command CI runs: $rpm_command"
  exit 1
fi
logged "$CI_LOGS/rpmbuild.log" eval "${rpm_command//\$PWD\/rpmbuild/$rpmtop}"
grep -E '^[0-9]+% tests passed' "$CI_LOGS/rpmbuild.log"
mkdir "$rpmtop/unpacked"
rpm="$rpmtop/RPMS/x86_64/reframe-$version-1.x86_64.rpm"
debuginfo="$rpmtop/RPMS/x86_64/reframe-debuginfo-$version-1.x86_64.rpm"
debugsource="$rpmtop/RPMS/x86_64/reframe-debugsource-$version-1.x86_64.rpm"
# The spec, the source RPM, the program's RPM, and its debugging
# information and the sources that refers to; any error fails
# (packaging/rpm/rpmlint.toml says why each filtered tag is not one).
rpmlint -c packaging/rpm/rpmlint.toml packaging/rpm/reframe.spec \
  "$rpmtop/SRPMS/reframe-$version-1.src.rpm" "$rpm" "$debuginfo" "$debugsource"
[ "$(rpm -qp --qf '%{LICENSE}' "$rpm")" = MIT ]
rpm2cpio "$rpm" | (cd "$rpmtop/unpacked" && cpio -idm --quiet)
cmp LICENSE "$rpmtop/unpacked$(rpm -qp --licensefiles "$rpm")"
test -f "$rpmtop/unpacked/usr/share/man/man1/reframe.1.gz"
check_file "$rpmtop/unpacked/usr/bin/reframe" "dynamically linked" ", stripped"
timeout 60 "$rpmtop/unpacked/usr/bin/reframe" <docs/sample.rec | cmp - docs/sample.out
grep -q '^/usr/lib/debug/usr/bin/reframe-.*\.debug$' <<<"$(rpm -qlp "$debuginfo")"
grep -q '^/usr/src/debug/reframe-.*/reframe/reframe_filter\.cc$' <<<"$(rpm -qlp "$debugsource")"
rm -rf "$rpmtop"
