#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# stage: Windows under Wine: the build and its tests, the release's program and installer
# minutes: 1
# root: no
# alone: no
# where: checkout
# after: release
# packages: g++-mingw-w64-x86-64 wine64 wine msitools cmake make file python3
# commands: x86_64-w64-mingw32-g++-posix wine wineserver msiinfo cmake ctest make file python3
# commands: timeout cmp
#
# The program and the tests built by MinGW with warnings as errors in
# build-win, its tests run under Wine, and the release's zip and MSI
# installer in out/ run there too, with a Wine prefix of the stage's own.
# (Its packages name wine beside wine64: wine64 only recommends wine, which
# holds the wine command itself.)
# shellcheck source=.ci/lib.sh
source "$CI_CHECKOUT/.ci/lib.sh"

version=$CI_VERSION
export WINEDEBUG=-all WINEPREFIX="$PWD/build-win/wineprefix"
logged "$CI_LOGS/win-configure.log" cmake -S . -B build-win \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DREFRAME_WERROR=ON
logged "$CI_LOGS/win-build.log" cmake --build build-win -j"$CI_JOBS"
check_file build-win/reframe.exe "PE32+ executable (console) x86-64"
# One wine server for the whole stage. Left to itself the server quits a few
# seconds after its last client, and a test that starts while it is quitting
# dies with "recvmsg: Connection reset by peer"; it also costs every test a
# fresh start of about three seconds. The trap stops it however the stage ends.
# Its output goes to a log, not to this script's: a server left behind by a
# run killed outright must not hold the pipe of whatever reads CI's output.
wineserver -k 2>/dev/null || true
mkdir -p "$WINEPREFIX"
if ! wineserver -p </dev/null >"$CI_LOGS/wineserver.log" 2>&1; then
  cat "$CI_LOGS/wineserver.log"
  echo "the wine server did not start (is one still running for $WINEPREFIX?)"
  exit 1
fi
trap 'wineserver -k 2>/dev/null || true' EXIT
# Wine's background processes start next; a first test that starts them
# itself can hang on a pipe they hold. So a wineboot that fails or does not
# finish stops the stage here rather than let the tests hang.
wineboot_status=0
timeout 300 wine wineboot >"$CI_LOGS/wineboot.log" 2>&1 || wineboot_status=$?
if [ "$wineboot_status" != 0 ]; then
  cat "$CI_LOGS/wineboot.log"
  if [ "$wineboot_status" = 124 ]; then
    echo "wine wineboot did not finish in 300 s: wine's background programs did not start"
  else
    echo "wine wineboot failed with status $wineboot_status: wine's background programs did not start"
  fi
  exit 1
fi
# The released program, as its zip holds it, byte-exact on the sample.
released=$(mktemp -d)
python3 -m zipfile -e "out/reframe-${version}-windows-x86_64.zip" "$released"
exe=$(find "$released" -name reframe.exe)
[ -n "$exe" ]
timeout 120 wine "$exe" <docs/sample.rec >"$released/sample.out"
cmp "$released/sample.out" docs/sample.out
rm -rf "$released"
# The release's installer, under Wine, as a user runs it (about 20 s).
# Before it, a new cmd does not find `reframe`. msiexec /i installs the
# zip's files, byte for byte, in Program Files\reframe and appends that
# folder to the system's Path, so that a new cmd runs `reframe` by name,
# byte-exact on the sample. msiexec /x then leaves Program Files as it was
# before (Windows Installer's own cache is in C:\windows\Installer) and the
# Path with none of the installer's entries.
installer=$(mktemp -d)
windows=reframe-${version}-windows-x86_64
cp "out/$windows.msi" docs/sample.rec "$installer/"
python3 -m zipfile -e "out/$windows.zip" "$installer/zip"
msiinfo suminfo "$installer/$windows.msi" | tee "$installer/summary"
grep -qx "Revision number (UUID): {[0-9A-F-]\{36\}}" "$installer/summary"
msiinfo export "$installer/$windows.msi" Environment | tr -d '\r' >"$installer/environment"
grep -qxF "$(printf 'Path\t=-*Path\t[~];[INSTALLDIR]\tProgram')" "$installer/environment"
program_files="$WINEPREFIX/drive_c/Program Files"
environment='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
# The system's Path, one entry a line, without empty entries.
system_path() {
  wine reg query "$environment" /v Path | tr -d '\r' |
    sed -n 's/^ *Path *REG_[A-Z_]*SZ *//p' | tr ';' '\n' | grep -v '^$' || true
}
# by_name OUTPUT: a new cmd runs `reframe` by name on the sample.
by_name() {
  (cd "$installer" && timeout 120 wine cmd /c "reframe < sample.rec > $1")
}
find "$program_files" | LC_ALL=C sort >"$installer/files-before"
system_path >"$installer/path-before"
by_name before.out 2>"$installer/before.err" || true
cat "$installer/before.err"
if [ -s "$installer/before.out" ]; then
  echo "reframe ran by name before the installer ran"
  exit 1
fi
(cd "$installer" && timeout 300 wine msiexec /i "$windows.msi" /qn)
diff -r "$installer/zip/$windows" "$program_files/reframe"
system_path >"$installer/path-installed"
diff <(cat "$installer/path-before" && printf '%s\n' "C:\\Program Files\\reframe\\") \
  "$installer/path-installed"
by_name by-name.out
cmp "$installer/by-name.out" docs/sample.out
(cd "$installer" && timeout 300 wine msiexec /x "$windows.msi" /qn)
find "$program_files" | LC_ALL=C sort >"$installer/files-after"
if ! diff "$installer/files-before" "$installer/files-after"; then
  echo "removing the installer left files under Program Files (>)"
  exit 1
fi
if ! system_path | diff "$installer/path-before" -; then
  echo "removing the installer left the system's Path changed (>)"
  exit 1
fi
rm -rf "$installer"
ctest --test-dir build-win --output-on-failure --no-tests=error
