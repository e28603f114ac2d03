#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# stage: the README's prerequisites lines, run as a script runs them: as root, and with sudo
# minutes: 0.5
# root: yes
# alone: yes
# where: checkout
# after:
# packages: sudo apt util-linux coreutils
# commands: apt-get apt-config sudo setsid timeout env dpkg-query awk sed grep sort tr diff
#
# The README installs what the quick start needs in two lines of a sh
# block, for an ordinary user with sudo and for root, where there is no
# sudo:
#   sudo apt-get update && sudo apt-get install -y PACKAGE...
#   apt-get update && apt-get install -y PACKAGE...
# The first line of README.md that starts so is the first; the same line
# with each "sudo " taken out must stand in it too. The packages are those
# the build and tests stages name, no more and no fewer. Each line must then
# pass as a provisioning script runs it: no controlling terminal, standard
# input /dev/null, DEBIAN_FRONTEND unset, under a time limit. The run has
# installed these packages already, so nothing changes but apt's package
# lists. The root line without its -y must fail at apt's question; for it,
# apt is shown a copy of dpkg's status without one of the packages and a
# library only that one needs, so that it has more to install than it was
# asked for (which it asks about), and it aborts there, having changed
# nothing. It runs alone: apt takes the dpkg lock.
# shellcheck source=.ci/lib.sh
source "$CI_CHECKOUT/.ci/lib.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sudo_form='sudo apt-get update && sudo apt-get install -y '

# prerequisite_lines FILE: prints FILE's sudo line and root line, or says
# which is missing and fails.
prerequisite_lines() {
  local sudo_line root_line
  sudo_line=$(awk -v form="$sudo_form" '/^```/ { sh = !sh && $0 == "```sh"; next }
    index($0, form) == 1 && sh { print; exit }' "$1")
  if [ -z "$sudo_line" ]; then
    echo "$1: no line of a sh block starts \"$sudo_form\""
    return 1
  fi
  root_line=${sudo_line//sudo /}
  if ! grep -qxF -- "$root_line" "$1"; then
    echo "$1: no line \"$root_line\" for root beside \"$sudo_line\""
    return 1
  fi
  printf '%s\n%s\n' "$sudo_line" "$root_line"
}
# stage_packages STAGE...: the packages those stages' headers name, one a line.
stage_packages() {
  local name
  for name in "$@"; do
    awk 'NR <= 2 { next } !/^# [a-z]+:/ { exit } $2 == "packages:" { $1 = $2 = ""; print }' \
      "$CI_CHECKOUT/.ci/stages/$name.sh"
  done | tr ' ' '\n' | grep -v '^$' | LC_ALL=C sort -u
}
# packages_agree LINE: the packages LINE installs are those of the build
# and tests stages.
packages_agree() {
  local named wanted
  named=$(tr ' ' '\n' <<<"${1#*apt-get install -y }" | grep -v -e '^$' -e '^-' | LC_ALL=C sort -u)
  wanted=$(stage_packages build tests)
  if [ "$named" != "$wanted" ]; then
    diff <(echo "$named") <(echo "$wanted") || true
    echo "the README's prerequisites (<) are not the packages of the build and tests stages (>)"
    return 1
  fi
}
# unattended COMMAND: runs the shell command as a script would, with no
# terminal to answer a question.
unattended() {
  env -u DEBIAN_FRONTEND setsid -w timeout --kill-after=10 600 sh -c "$1" </dev/null
}

# The checks of the README's lines reject copies that lack either line, or
# name a package more or fewer.
if ! lines=$(prerequisite_lines README.md); then
  echo "$lines"
  exit 1
fi
sudo_line=$(sed -n 1p <<<"$lines")
root_line=$(sed -n 2p <<<"$lines")
echo "the README's lines:"
echo "  $sudo_line"
echo "  $root_line"
grep -vxF -- "$root_line" README.md >"$work/no-root-line.md"
if prerequisite_lines "$work/no-root-line.md" >/dev/null; then
  echo "a README without the root line passes"
  exit 1
fi
grep -vxF -- "$sudo_line" README.md >"$work/no-sudo-line.md"
if prerequisite_lines "$work/no-sudo-line.md" >/dev/null; then
  echo "a README without the sudo line passes"
  exit 1
fi
if packages_agree "$root_line file" >/dev/null || packages_agree "${root_line% *}" >/dev/null; then
  echo "a line with a package more, or one fewer, passes"
  exit 1
fi
packages_agree "$root_line"
echo "its packages are the build and tests stages': $(stage_packages build tests | tr '\n' ' ')"

# The wrapper gives no terminal and no DEBIAN_FRONTEND.
if unattended ': </dev/tty' 2>/dev/null; then
  echo "the commands run with a controlling terminal"
  exit 1
fi
# shellcheck disable=SC2016 # expands in the shell that unattended starts
unattended '[ -z "${DEBIAN_FRONTEND+set}" ] && [ ! -t 0 ]'

# The lines themselves.
if ! unattended "$root_line" >"$CI_LOGS/prerequisites-root.log" 2>&1; then
  cat "$CI_LOGS/prerequisites-root.log"
  echo "the README's root line failed without a terminal"
  exit 1
fi
grep -E '^[0-9]+ upgraded' "$CI_LOGS/prerequisites-root.log"
if ! unattended "$sudo_line" >"$CI_LOGS/prerequisites-sudo.log" 2>&1; then
  cat "$CI_LOGS/prerequisites-sudo.log"
  echo "the README's sudo line failed without a terminal"
  exit 1
fi
grep -E '^[0-9]+ upgraded' "$CI_LOGS/prerequisites-sudo.log"
echo "both lines passed without a terminal"

# Without -y: a package of the line and a dependency that nothing else
# needs, left out of a copy of dpkg's status that apt reads instead, so
# that it would install those two, the dependency unasked (apt asks before
# that), and nothing else.
dpkg_status=$(apt-config shell status Dir::State::status/f | sed "s/^status='\(.*\)'$/\1/")
read -r -a packages <<<"${root_line#*apt-get install -y }"
printf '%s\n' "Dir::State::status \"$work/status\";" "Dir::Cache::archives \"$work/archives/\";" \
  'Dir::Cache::pkgcache "";' 'Dir::Cache::srcpkgcache "";' >"$work/apt.conf"
mkdir -p "$work/archives/partial"
found=""
for package in "${packages[@]}"; do
  for dependency in $(dpkg-query -W -f='${Depends}' "$package" | tr ',' '\n' |
    sed 's/|.*//; s/(.*)//; s/:any//; s/ //g'); do
    awk -v drop1="$package" -v drop2="$dependency" 'BEGIN { RS = ""; ORS = "\n\n"; FS = "\n" }
      $1 != "Package: " drop1 && $1 != "Package: " drop2' "$dpkg_status" >"$work/status"
    plan=$(APT_CONFIG=$work/apt.conf apt-get -s install "${packages[@]}" 2>/dev/null || true)
    planned=$(grep -c '^Inst ' <<<"$plan" || true)
    others=$(grep -cE '^(Remv|Purg) ' <<<"$plan" || true)
    if [ "$planned" = 2 ] && [ "$others" = 0 ]; then
      found="$package $dependency"
      break 2
    fi
  done
done
if [ -z "$found" ]; then
  echo "no package of the line has a dependency that nothing else needs: the line without -y is not tried"
  exit 0
fi
no_yes=${root_line//install -y /install }
before=$(dpkg-query -W -f='${db:Status-Abbrev} ${Package} ${Version}\n')
if APT_CONFIG=$work/apt.conf unattended "$no_yes" >"$CI_LOGS/prerequisites-no-yes.log" 2>&1; then
  cat "$CI_LOGS/prerequisites-no-yes.log"
  echo "the root line without -y passed, with $found to install"
  exit 1
fi
if ! grep -q 'Do you want to continue? \[Y/n\] Abort\.$' "$CI_LOGS/prerequisites-no-yes.log"; then
  cat "$CI_LOGS/prerequisites-no-yes.log"
  echo "the root line without -y failed, but not at apt's question"
  exit 1
fi
[ "$(dpkg-query -W -f='${db:Status-Abbrev} ${Package} ${Version}\n')" = "$before" ]
echo "the root line without -y, with $found to install, aborts at apt's question, no terminal to answer it"
