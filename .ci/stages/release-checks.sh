#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# stage: release artifacts: lintian, rpmlint, licence, each program run, and the version each carries
# minutes: 0.1
# root: no
# alone: no
# where: checkout
# after: tarball release
# packages: lintian rpm rpmlint rpm2cpio cpio dpkg-dev file qemu-user-static python3 msitools
# commands: lintian rpmlint rpm rpm2cpio cpio dpkg-deb readelf file qemu-aarch64-static
# commands: qemu-arm-static python3 zcat cmp msiextract
#
# The release in out/, as the release stage left it, unpacked here as a
# system would install it (the release-install stage installs the .debs).
# shellcheck source=.ci/lib.sh
source "$CI_CHECKOUT/.ci/lib.sh"

version=$CI_VERSION
# The source tarball the stages in the unpacked tree tested is the released
# one, unless tracked files differ from the commit.
if git diff --quiet HEAD --; then
  cmp "$CI_TARBALL" "out/reframe-$version.tar.gz"
  echo "the released source tarball is the one tested"
fi
check=$(mktemp -d)
# Any error or warning fails, and so does any hardening tag: the Linux
# programs carry Debian's hardening flags. The arm64 and armhf packages'
# override says why they are static.
lintian --fail-on error,warning --display-info out/*.deb | tee "$CI_LOGS/lintian-release.log"
if grep -q 'hardening-' "$CI_LOGS/lintian-release.log"; then
  echo "lintian finds the release's programs not hardened"
  exit 1
fi
rpmlint -c packaging/rpmlint.toml out/*.rpm
# Every .deb: the copyright file in the machine-readable format with the
# licence's text, and the changelog for this version.
for deb in out/*.deb; do
  package=$(dpkg-deb -f "$deb" Package)
  dpkg-deb -x "$deb" "$check/$package-$(dpkg-deb -f "$deb" Architecture)"
  doc="$check/$package-$(dpkg-deb -f "$deb" Architecture)/usr/share/doc/$package"
  [ "$(head -n 1 "$doc/copyright")" = \
    'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ]
  grep -qF ' furnished to do so, subject to the following conditions:' "$doc/copyright"
  [[ $(zcat "$doc/changelog.gz" | sed -n 1p) == "reframe ($version) "* ]]
done
# The amd64 program is hardened as dpkg-buildflags has it: position-
# independent, read-only relocations bound at start, fortified calls, the
# stack protector.
program="$check/reframe-amd64/usr/bin/reframe"
check_file "$program" "pie executable"
# (Each listing is read whole before it is searched: a grep -q that stops
# reading early would fail its writer with SIGPIPE under pipefail.)
readelf -d "$program" >"$check/dynamic"
grep -q 'FLAGS.*BIND_NOW' "$check/dynamic"
readelf -lW "$program" >"$check/segments"
grep -q GNU_RELRO "$check/segments"
readelf -sW --dyn-syms "$program" >"$check/symbols"
grep -v __stack_chk "$check/symbols" >"$check/other-symbols"
grep -q '__[a-z_]*_chk@' "$check/other-symbols"
grep -q __stack_chk_fail "$check/symbols"
# The arm64 package: for arm64, needing nothing, an ARM program and its manual.
deb="out/reframe_${version}_arm64.deb"
[ "$(dpkg-deb -f "$deb" Architecture)" = arm64 ]
[ -z "$(dpkg-deb -f "$deb" Depends)" ]
file "$check/reframe-arm64/usr/bin/reframe" | grep -q "ARM aarch64.*statically linked"
test -f "$check/reframe-arm64/usr/share/man/man1/reframe.1.gz"
timeout 60 qemu-aarch64-static "$check/reframe-arm64/usr/bin/reframe" <docs/sample.rec |
  cmp - docs/sample.out
# check_arm32 PROGRAM FLOAT CPU: a static 32-bit ARM program of the EABI,
# with the float ABI FLOAT (hard-float, soft-float), built for the core CPU
# at least (readelf's Tag_CPU_arch: v7, v5TE) and with read-only
# relocations, as `file` and readelf tell, that runs on the sample under
# QEMU.
check_arm32() {
  check_file "$1" "ARM, EABI5" "statically linked"
  readelf -hlAW "$1" >"$check/attributes"
  grep -q GNU_RELRO "$check/attributes"
  grep -q "Flags:.*Version5 EABI, $2 ABI" "$check/attributes"
  grep -qx "  Tag_CPU_arch: $3" "$check/attributes"
  timeout 60 qemu-arm-static "$1" <docs/sample.rec | cmp - docs/sample.out
}
# The armhf package: as the arm64 one, for ARMv7 with hardware floating
# point.
deb="out/reframe_${version}_armhf.deb"
[ "$(dpkg-deb -f "$deb" Architecture)" = armhf ]
[ -z "$(dpkg-deb -f "$deb" Depends)" ]
check_arm32 "$check/reframe-armhf/usr/bin/reframe" hard-float v7
test -f "$check/reframe-armhf/usr/share/man/man1/reframe.1.gz"
# Its description sends ARMv6 boards to the armel archive.
dpkg-deb -f "$deb" Description >"$check/description"
grep -q 'needs an ARMv7 processor' "$check/description"
grep -qF "reframe-$version-linux-armel.tar.gz" "$check/description"
# The RPMs: licence MIT with the text as %license, the manual, and the
# program, unpacked as a system without rpm would, byte-exact.
for arch in x86_64 aarch64; do
  rpm="out/reframe-${version}-1.${arch}.rpm"
  [ "$(rpm -qp --qf '%{LICENSE} %{ARCH}' "$rpm")" = "MIT $arch" ]
  [ "$(rpm -qp --licensefiles "$rpm")" = /usr/share/licenses/reframe/LICENSE ]
  mkdir "$check/rpm-$arch"
  rpm2cpio "$rpm" | (cd "$check/rpm-$arch" && cpio -idm --quiet)
  cmp LICENSE "$check/rpm-$arch/usr/share/licenses/reframe/LICENSE"
  test -f "$check/rpm-$arch/usr/share/man/man1/reframe.1.gz"
  run=(timeout 60)
  [ "$arch" = x86_64 ] || run+=(qemu-aarch64-static)
  "${run[@]}" "$check/rpm-$arch/usr/bin/reframe" <docs/sample.rec | cmp - docs/sample.out
done
# The static archives run and hold the licence; the Windows one holds the
# program, manual, README and licence.
for arch in x86_64 aarch64 armhf armel; do
  mkdir "$check/$arch"
  tar -xzf "out/reframe-${version}-linux-${arch}.tar.gz" -C "$check/$arch"
  top="$check/$arch/reframe-${version}-linux-${arch}"
  test -f "$top/share/man/man1/reframe.1.gz"
  cmp LICENSE "$top/LICENSE"
  program=$top/bin/reframe
  case "$arch" in
    x86_64)
      check_file "$program" x86-64 "statically linked"
      timeout 60 "$program" <docs/sample.rec | cmp - docs/sample.out
      ;;
    aarch64)
      check_file "$program" "ARM aarch64" "statically linked"
      timeout 60 qemu-aarch64-static "$program" <docs/sample.rec | cmp - docs/sample.out
      ;;
    armhf) check_arm32 "$program" hard-float v7 ;;
    armel)
      check_arm32 "$program" soft-float v5TE
      # It runs on an ARMv6 core too, the first Raspberry Pi's.
      timeout 60 qemu-arm-static -cpu arm1176 "$program" <docs/sample.rec | cmp - docs/sample.out
      ;;
  esac
done
# The Windows zip stands alone: one folder with the program, the manual as
# a web page, the README written for Windows users, the sample it names and
# the licence, and nothing else; every relative link of that README (and of
# the manual) is a file of the folder, or a place in one, and the README
# names no file of the source tree.
windows=reframe-${version}-windows-x86_64
python3 -m zipfile -e "out/$windows.zip" "$check/zip"
[ "$(ls "$check/zip")" = "$windows" ]
diff <(printf '%s\n' LICENSE README.md reframe.1.html reframe.exe sample.out sample.rec) \
  <(cd "$check/zip/$windows" && find . -type f -printf '%P\n' | LC_ALL=C sort)
cmp packaging/windows/README.md "$check/zip/$windows/README.md"
cmp LICENSE "$check/zip/$windows/LICENSE"
cmp docs/sample.rec "$check/zip/$windows/sample.rec"
cmp docs/sample.out "$check/zip/$windows/sample.out"
check_file "$check/zip/$windows/reframe.exe" "PE32+ executable (console) x86-64"
if grep -n 'docs/' "$check/zip/$windows/README.md"; then
  echo "the zip's README names files of the source tree, which the zip lacks"
  exit 1
fi
python3 - "$check/zip/$windows" <<'EOF'
import os, re, sys
top = sys.argv[1]
with open(os.path.join(top, "README.md"), encoding="utf-8") as readme:
    text = readme.read()
# Inline links and images, [text](target "title"), and reference
# definitions, [label]: target.
links = re.findall(r"\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)", text)
links += re.findall(r"^ {0,3}\[[^\]]+\]:\s*<?([^\s>]+)", text, re.M)
with open(os.path.join(top, "reframe.1.html"), encoding="utf-8") as manual:
    links += re.findall(r'href="([^"]*)"', manual.read())
relative = [link for link in links if not re.match(r"[A-Za-z][A-Za-z0-9+.-]*:", link)]
files = [link.split("#")[0] for link in relative if link.split("#")[0]]
broken = [name for name in files if not os.path.isfile(os.path.join(top, name))]
print(f"the zip's README and manual: {len(relative)} relative links, "
      f"{len(files)} to files, {len(broken)} broken")
if broken:
    sys.exit(f"links to files the zip lacks: {broken}")
if not files:
    sys.exit("the README links to no file of the zip")
EOF
# Every program of the release carries this tree's version: the .debs',
# the RPMs', the static archives', the zip's and the installer's.
msiextract -C "$check/msi" "out/$windows.msi" >/dev/null
mapfile -t programs < <(find "$check" -type f \( -path '*/bin/reframe' -o -name reframe.exe \) |
  LC_ALL=C sort)
printf '%s\n' "${programs[@]#"$check/"}"
if [ "${#programs[@]}" != 11 ]; then
  echo "${#programs[@]} programs unpacked from the release, not 11"
  exit 1
fi
packaging/check-version.sh "${programs[@]}" >/dev/null
echo "each carries: $(LC_ALL=C grep -ao 'reframe version [[:graph:]]*' "${programs[0]}")"
rm -rf "$check"
