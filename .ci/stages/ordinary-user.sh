#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# stage: .ci/run --fast as an ordinary user with CI set, in a copy of the sources of its own
# minutes: 1
# root: yes
# alone: no
# where: tarball
# after:
# packages: cmake g++ make libgtest-dev libbenchmark-dev strace git clang-format shellcheck
# commands: useradd userdel setpriv pkill pgrep git cmake ctest strace clang-format shellcheck
#
# Most CI services build as an ordinary user with CI=true set: there the
# contributor's check, with every test but the slow ones, must pass too.
# The one test that only root can stage skips and says so; the stage fails
# if any other test skips. The user is made for the stage, with no home of
# its own, and removed again; not nobody, the kernel's overflow user, whose
# pipes the program never grows. Its copy is the source tarball unpacked afresh, made
# a git repository of the same files, as --fast takes the file list from git.
# shellcheck source=.ci/lib.sh
source "$CI_CHECKOUT/.ci/lib.sh"

user=reframe-ci-user
copy=$(mktemp -d)
# Stopped, the stage stops every process of its user (the run inside it
# stops its own stages) and waits, up to 30 s, for them to end, before it
# removes their files and the user.
# shellcheck disable=SC2317 # called by the trap
clean_up() {
  local _
  if id -u "$user" >/dev/null 2>&1; then
    pkill -TERM -u "$user" 2>/dev/null || true
    for _ in $(seq 150); do
      pgrep -u "$user" >/dev/null || break
      sleep 0.2
    done
  fi
  rm -rf "$copy"
  if id -u "$user" >/dev/null 2>&1 && ! userdel "$user"; then
    echo "the user $user could not be removed"
    return 1
  fi
}
trap clean_up EXIT
if ! id -u "$user" >/dev/null 2>&1; then
  useradd --system --no-create-home --shell /bin/sh "$user"
fi
tar -xzf "$CI_TARBALL" -C "$copy"
sources=$copy/reframe-$CI_VERSION
chmod 755 "$copy"
chown -R "$user" "$sources"
cd "$sources"
# setpriv becomes the command it runs (runuser would stay its parent, and
# kill it two seconds after a stop, before it could stop its own stages).
as_user() {
  setpriv --reuid="$user" --regid="$user" --init-groups env HOME="$sources" CI=true "$@"
}
as_user git init -q
as_user git add -A
as_user git -c user.name=CI -c user.email=ci@example.org commit -qm sources
as_user bash .ci/run --fast
skipped=$(skipped_tests build/Testing/Temporary/LastTest.log)
if [ "$skipped" != "$root_only_test" ]; then
  echo "as an ordinary user, the tests that skipped were not that one test alone: ${skipped:-none}"
  exit 1
fi
