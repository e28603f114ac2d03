#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# stage: the README's prerequisites lines, run as a script runs them: as root, and with sudo
# minutes: 0.5
# root: yes
# alone: yes
# where: checkout
# after:
# packages: sudo apt util-linux bsdutils coreutils
# packages: cmake g++ make libgtest-dev libbenchmark-dev strace
# commands: apt-get apt-config sudo setsid timeout env dpkg-query awk sed grep sort tr diff script
#
# The README installs what the quick start needs in two lines of a sh
# block, for an ordinary user with sudo and for root, where there is no
# sudo:
#   sudo apt-get update && sudo apt-get install -y PACKAGE...
#   apt-get update && apt-get install -y PACKAGE...
# The first line of README.md that starts so is the first; the same line
# with each "sudo " taken out must stand in it too. The packages are those
# the build and tests stages name, no more and no fewer (this stage names
# them too, so that the run has installed them before it starts). Each line
# must then pass as a provisioning script runs it: no controlling terminal,
# standard input /dev/null, DEBIAN_FRONTEND unset, under a time limit; apt
# installs and removes nothing. The root line without its -y must fail at
# apt's question; for it, apt is shown a copy of dpkg's status without one
# of the packages and a library only that one needs, so that it has more to
# install than it was asked for (which it asks about), and it aborts there,
# having changed nothing. Its dpkg is a script that runs only dpkg's
# queries, and the lock apt takes for dpkg is in the copy's directory. The
# stage runs alone: the two lines take dpkg's own lock.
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
export -f unattended
# on_terminal COMMAND: runs the bash command on a terminal of its own, with
# DEBIAN_FRONTEND set, as a person at a terminal might.
on_terminal() {
  env SHELL="$BASH" DEBIAN_FRONTEND=noninteractive timeout --kill-after=10 60 \
    script -qec "$1" /dev/null
}
# counts LOG: apt's summary line in LOG, the one line that says how many
# packages it upgraded, newly installed and removed.
counts() {
  grep -E '^[0-9]+ upgraded, [0-9]+ newly installed, [0-9]+ to remove and [0-9]+ not upgraded\.' "$1" |
    tr -d '\r'
}
# skip_case REASON: the line without -y cannot be tried here; with CI set,
# that fails the stage.
skip_case() {
  echo "$1: the root line without -y is not tried"
  [ -z "${CI+set}" ] || exit 1
  exit 0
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

# On a terminal, /dev/tty opens, standard input is one and DEBIAN_FRONTEND
# is as the caller set it; the wrapper takes all three away.
# shellcheck disable=SC2016 # expands in the shell that on_terminal starts
if ! on_terminal ': </dev/tty && [ -t 0 ] && [ -n "${DEBIAN_FRONTEND+set}" ]' \
  >"$work/terminal.log" 2>&1; then
  cat "$work/terminal.log"
  echo "no terminal to run the commands on"
  exit 1
fi
# shellcheck disable=SC2016 # expands in the shell that unattended starts
if ! on_terminal 'unattended "if (: </dev/tty) 2>/dev/null; then exit 1; fi
    [ -z \"\${DEBIAN_FRONTEND+set}\" ] && [ ! -t 0 ]"' >"$work/unattended.log" 2>&1; then
  cat "$work/unattended.log"
  echo "on a terminal, the commands run with it, or with its standard input or DEBIAN_FRONTEND"
  exit 1
fi
echo "on a terminal, /dev/tty opens; the commands run without it, DEBIAN_FRONTEND unset," \
  "standard input /dev/null"

# The lines themselves: apt installs and removes nothing. It may upgrade
# one of the packages, if the mirror has a newer version than the one the
# run installed a moment before; that is the line doing its job, so the
# counts are shown but only new and removed packages fail.
for form in root sudo; do
  log=$CI_LOGS/prerequisites-$form.log
  line=$root_line
  [ "$form" = root ] || line=$sudo_line
  if ! unattended "$line" >"$log" 2>&1; then
    cat "$log"
    echo "the README's $form line failed without a terminal"
    exit 1
  fi
  summary=$(counts "$log")
  if [ "$(wc -l <<<"$summary")" != 1 ] || [ -z "$summary" ]; then
    cat "$log"
    echo "the $form line's log has not the one line of apt's counts"
    exit 1
  fi
  echo "$form line: $summary"
  if ! grep -qE '^[0-9]+ upgraded, 0 newly installed, 0 to remove ' <<<"$summary"; then
    cat "$log"
    echo "the README's $form line installed or removed packages: the run had not installed them all"
    exit 1
  fi
  if ! grep -q '^0 upgraded' <<<"$summary"; then
    echo "(the $form line upgraded packages that the mirror has newer than the run installed)"
  fi
done
echo "both lines passed without a terminal"

# Without -y: a package of the line and a dependency that nothing else
# needs, left out of a copy of dpkg's status that apt reads instead, so
# that it would install those two, the dependency unasked (apt asks before
# that), and nothing else. The dpkg it is given runs only the queries apt
# makes before it asks (--print-foreign-architectures, here) and refuses
# everything else, should apt ever get past its question.
dpkg_status=$(apt-config shell status Dir::State::status/f | sed "s/^status='\(.*\)'$/\1/")
real_dpkg=$(apt-config shell dpkg Dir::Bin::dpkg/f | sed "s/^dpkg='\(.*\)'$/\1/")
read -r -a packages <<<"${root_line#*apt-get install -y }"
cat >"$work/dpkg" <<EOF
#!/bin/sh
case "\$#:\$1" in
  1:--print-* | 1:--assert-* | 4:--compare-versions)
    echo "ran: dpkg \$*" >>"$work/dpkg.log"
    exec "$real_dpkg" "\$@" ;;
esac
echo "refused: dpkg \$*" | tee -a "$work/dpkg.log" >&2
exit 1
EOF
chmod 755 "$work/dpkg"
printf '%s\n' "Dir::State::status \"$work/status\";" "Dir::Cache::archives \"$work/archives/\";" \
  'Dir::Cache::pkgcache "";' 'Dir::Cache::srcpkgcache "";' "Dir::Bin::dpkg \"$work/dpkg\";" \
  >"$work/apt.conf"
mkdir -p "$work/archives/partial"
if "$work/dpkg" --unpack /dev/null 2>/dev/null ||
  "$work/dpkg" --print-foreign-architectures --unpack 2>/dev/null ||
  ! "$work/dpkg" --print-architecture >/dev/null || ! "$work/dpkg" --compare-versions 1 lt 2; then
  echo "$work/dpkg does not run dpkg's queries alone"
  exit 1
fi
: >"$work/dpkg.log"
# apt.conf.d, read after APT_CONFIG, has the last word: apt must take the
# copy and that dpkg, and ask before it goes on (-y or -qq would answer yes).
apt_value() {
  local value
  value=$(APT_CONFIG=$work/apt.conf apt-config shell value "$1" | sed "s/^value='\(.*\)'$/\1/")
  echo "${value:-$2}"
}
if [ "$(apt_value Dir::State::status/f "")" != "$work/status" ] ||
  [ "$(apt_value Dir::Bin::dpkg/f "")" != "$work/dpkg" ] ||
  [ "$(apt_value APT::Get::Assume-Yes/b false)" != false ] || [ "$(apt_value quiet/i 0)" -ge 2 ]; then
  APT_CONFIG=$work/apt.conf apt-config dump |
    grep -E '^(Dir::State::status|Dir::Bin::dpkg|APT::Get::Assume-Yes|quiet) ' || true
  skip_case "apt's configuration overrides $work/apt.conf, or answers its questions"
fi
# simulate: what apt would do with the line's packages and the copy of the
# status, its Inst, Remv and Purg lines in $work/plan; fails if apt does,
# and ends the stage if apt runs out of time.
simulate() {
  local status=0
  APT_CONFIG=$work/apt.conf timeout --kill-after=10 120 apt-get -s install "${packages[@]}" \
    >"$work/simulate.out" 2>&1 || status=$?
  if [ "$status" = 124 ] || [ "$status" = 137 ]; then
    cat "$work/simulate.out"
    echo "apt-get -s ran out of time"
    exit 1
  fi
  grep -E '^(Inst|Remv|Purg) ' "$work/simulate.out" >"$work/plan" || true
  return "$status"
}
cp "$dpkg_status" "$work/status"
if ! simulate || [ -s "$work/plan" ]; then
  cat "$work/simulate.out"
  echo "apt, on an unchanged copy of dpkg's status, fails or has packages to install"
  exit 1
fi
found=""
for package in "${packages[@]}"; do
  for dependency in $(dpkg-query -W -f='${Depends}' "$package" | tr ',' '\n' |
    sed 's/|.*//; s/(.*)//; s/:any//; s/ //g'); do
    awk -v drop1="$package" -v drop2="$dependency" 'BEGIN { RS = ""; ORS = "\n\n"; FS = "\n" }
      $1 != "Package: " drop1 && $1 != "Package: " drop2' "$dpkg_status" >"$work/status"
    # Without those two, other packages may lack what they need: apt fails,
    # and that pair is not the one.
    simulate || continue
    if [ "$(grep -c '^Inst ' "$work/plan")" = 2 ] && ! grep -qE '^(Remv|Purg) ' "$work/plan"; then
      found="$package $dependency"
      break 2
    fi
  done
done
[ -n "$found" ] || skip_case "no package of the line has a dependency that nothing else needs"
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
if grep -q '^refused' "$work/dpkg.log"; then
  cat "$work/dpkg.log"
  echo "apt went on to run dpkg after its question"
  exit 1
fi
echo "dpkg as apt ran it: $(sort -u "$work/dpkg.log" | tr '\n' ' ')"
counts "$CI_LOGS/prerequisites-no-yes.log"
echo "the root line without -y, with $found to install, aborts at apt's question," \
  "no terminal to answer it"
