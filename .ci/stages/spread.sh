#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# stage: captures spread with GNU parallel over two ssh hosts on loopback and this machine
# minutes: 0.1
# root: yes
# alone: no
# where: checkout
# after: release
# packages: parallel openssh-server openssh-client rsync
# commands: parallel /usr/sbin/sshd ssh ssh-keygen rsync nsenter unshare mount timeout
# commands: useradd usermod userdel cmp
#
# The README's command, word for word, with hosts brought up here: two
# sshds, on 127.0.0.2 and 127.0.0.3, each in a mount and PID namespace of its
# own, so that each host has a file system of its own (a private home and
# /usr/local/bin, which holds the release's static program) and dies as a
# whole; they are reached as an ordinary user with a key. Each output must
# be byte-exact, every input in place, and --cleanup must leave nothing of
# that user's on the hosts. Then the same command with --joblog, while one host dies
# mid-run: parallel must fail, counting the jobs that failed, and the joblog
# must name, as failed on that host, exactly the captures whose output did
# not come back. Every wait is bounded, and each host quits by itself after
# 300 s at most; the trap stops them sooner. About 40 s (each remote job
# takes four ssh logins, about 0.6 s each on a busy 2-core machine).
# The hosts and this machine run the release's static x86_64 program, from
# its archive in out/.
# shellcheck source=.ci/lib.sh
source "$CI_CHECKOUT/.ci/lib.sh"

version=$CI_VERSION
spread_command="parallel -S \"\$hosts\" --transferfile {} --return {.}.out --cleanup"
spread_command="$spread_command 'reframe < {} > {.}.out' ::: captures/*.rec"
if ! grep -qxF "$spread_command" <(sed 's/^ *//' README.md); then
  echo "the README's command to spread captures is not the one CI runs: $spread_command"
  exit 1
fi
spread=$(mktemp -d)
spread_user=reframe-spread
spread_port=20022
declare -A host_pids=()
# The first process of the host's namespaces (its sshd), the child of
# unshare, which is the child of timeout, whose PID host_pids holds.
host_init() {
  local pid=${host_pids[$1]} _
  for _ in unshare init; do
    pid=$(cat "/proc/$pid/task/$pid/children") && pid=${pid%% *}
    [ -n "$pid" ] || return 1
  done
  echo "$pid"
}
# Stops a host: the end of its first process ends every other one in it.
stop_host() {
  local init
  [ -n "${host_pids[$1]:-}" ] || return 0
  if init=$(host_init "$1"); then kill -KILL "$init" 2>/dev/null || true; fi
  wait "${host_pids[$1]}" 2>/dev/null || true
  unset "host_pids[$1]"
}
stop_spread() {
  for address in "${!host_pids[@]}"; do stop_host "$address"; done
  userdel "$spread_user" 2>/dev/null || true
}
trap stop_spread EXIT
# The user reads the key and its home through this directory.
chmod 755 "$spread"
mkdir -m 755 "$spread/home" "$spread/bin" "$spread/dying-bin" "$spread/release"
tar -xzf "out/reframe-${version}-linux-x86_64.tar.gz" -C "$spread/release"
program_dir=$spread/release/reframe-${version}-linux-x86_64/bin
cp "$program_dir/reframe" "$spread/bin/"
# The dying host's program holds each job it is given until the host dies,
# so that the host dies with jobs in flight.
printf '#!/bin/sh\nexec sleep 120\n' >"$spread/dying-bin/reframe"
chmod 755 "$spread/dying-bin/reframe"
# "*": no password, but not a locked account, which sshd would refuse.
if ! id -u "$spread_user" >/dev/null 2>&1; then
  useradd --system --no-create-home --shell /bin/sh "$spread_user"
fi
usermod --home "$spread/home" --password '*' "$spread_user"
ssh-keygen -q -t ed25519 -N '' -C host -f "$spread/host_key"
ssh-keygen -q -t ed25519 -N '' -C client -f "$spread/client_key"
# The key and the sshd files are outside the hosts' homes, so a home holds
# only what parallel puts there; StrictModes would refuse them under /tmp.
cat >"$spread/sshd_config" <<EOF
Port $spread_port
HostKey $spread/host_key
PidFile none
AuthorizedKeysFile $spread/client_key.pub
AllowUsers $spread_user
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin no
LogLevel INFO
EOF
cat >"$spread/ssh_config" <<EOF
Host 127.0.0.2 127.0.0.3
  Port $spread_port
  IdentityFile $spread/client_key
  IdentitiesOnly yes
  UserKnownHostsFile $spread/known_hosts
  StrictHostKeyChecking yes
  BatchMode yes
  ConnectTimeout 10
  ControlMaster no
EOF
for address in 127.0.0.2 127.0.0.3; do
  echo "[$address]:$spread_port $(cut -d ' ' -f 1,2 "$spread/host_key.pub")"
done >"$spread/known_hosts"
mkdir -p /run/sshd
# start_host ADDRESS BIN: an sshd on ADDRESS whose /usr/local/bin holds BIN's
# files, with a home of its own, empty.
start_host() {
  # shellcheck disable=SC2016 # the arguments expand in the host's shell
  timeout 300 unshare --mount --pid --fork --kill-child --mount-proc sh -c '
    mount -t tmpfs -o mode=755 home "$1" && chown "$2" "$1" &&
      mount -t tmpfs -o mode=755 bin /usr/local/bin && cp "$3"/* /usr/local/bin/ &&
      exec /usr/sbin/sshd -D -e -f "$4" -o ListenAddress="$5"' \
    sh "$spread/home" "$spread_user" "$2" "$spread/sshd_config" "$1" \
    >"$CI_LOGS/sshd-$1.log" 2>&1 &
  host_pids[$1]=$!
}
# in_host ADDRESS COMMAND...: runs the command in the host's file system.
in_host() {
  local init
  init=$(host_init "$1")
  shift
  nsenter --target "$init" --mount "$@"
}
# host_files ADDRESS: what the login user may have left on the host: all its
# home holds, and what the user owns at the top of the temporary
# directories, which the hosts share with this machine (the user can write
# nowhere else there). Other stages' tests make and remove files there
# meanwhile: one gone between the listing and its stat is no finding.
host_files() {
  in_host "$1" find "$spread/home" -mindepth 1
  in_host "$1" find /tmp /var/tmp /dev/shm -ignore_readdir_race -maxdepth 1 -user "$spread_user"
}
# parallel logs in with the key and checks each host's key.
export PARALLEL_SSH="ssh -F $spread/ssh_config"
# Waits, bounded, until each host answers as the user, with its program on
# the PATH, then lists its home.
wait_for_hosts() {
  local address tries
  for address in "$@"; do
    for tries in $(seq 50); do
      if ssh -F "$spread/ssh_config" "$spread_user@$address" 'test "$(command -v reframe)" = /usr/local/bin/reframe' \
        2>"$spread/ssh.log"; then
        break
      fi
      if [ "$tries" = 50 ]; then
        cat "$CI_LOGS/sshd-$address.log" "$spread/ssh.log"
        echo "the host $address did not answer in 50 tries"
        return 1
      fi
      sleep 0.2
    done
    host_files "$address" >"$spread/files-$address.before"
  done
}
start_host 127.0.0.2 "$spread/bin"
start_host 127.0.0.3 "$spread/bin"
wait_for_hosts 127.0.0.2 127.0.0.3
# The captures: the sample and the test data whose output is not empty (so
# that each comparison shows bytes the host made), three times over under
# names of their own, so that every host gets some.
spread_expected=()
for expected in docs/sample.out tests/data/*.out; do
  [ ! -s "$expected" ] || spread_expected+=("$expected")
done
mkdir "$spread/run" "$spread/run/captures"
for copy in 1 2 3; do
  for expected in "${spread_expected[@]}"; do
    cp "${expected%.out}.rec" "$spread/run/captures/$(basename "$expected" .out)-$copy.rec"
  done
done
cp -r "$spread/run" "$spread/dying"
hosts="2/$spread_user@127.0.0.2,2/$spread_user@127.0.0.3,:"
(cd "$spread/run" && timeout 120 env hosts="$hosts" \
  PATH="$program_dir:$PATH" bash -c "$spread_command")
for copy in 1 2 3; do
  for expected in "${spread_expected[@]}"; do
    name=$(basename "$expected" .out)-$copy
    cmp "$expected" "$spread/run/captures/$name.out"
    cmp "${expected%.out}.rec" "$spread/run/captures/$name.rec"
  done
done
for address in 127.0.0.2 127.0.0.3; do
  host_files "$address" >"$spread/files-$address.after"
  if ! diff "$spread/files-$address.before" "$spread/files-$address.after"; then
    echo "--cleanup left files on $address (>)"
    exit 1
  fi
done
# Each host took jobs: its sshd logged logins beyond the waits' own.
for address in 127.0.0.2 127.0.0.3; do
  logins=$(grep -c "Accepted publickey for $spread_user" "$CI_LOGS/sshd-$address.log" || true)
  echo "$address: $logins ssh logins"
  if [ "$logins" -le 1 ]; then
    echo "no job went to $address"
    exit 1
  fi
done
# Now 127.0.0.3 runs a program that holds its jobs; once one of its jobs
# has begun (its capture has arrived), the host dies.
stop_host 127.0.0.3
start_host 127.0.0.3 "$spread/dying-bin"
wait_for_hosts 127.0.0.3
joblog_command="${spread_command/ --cleanup / --cleanup --joblog joblog }"
(cd "$spread/dying" && timeout 120 env hosts="$hosts" \
  PATH="$program_dir:$PATH" bash -c "$joblog_command") \
  >"$CI_LOGS/spread-dying.log" 2>&1 &
parallel_pid=$!
for tries in $(seq 100); do
  arrived=$(in_host 127.0.0.3 find "$spread/home" -name '*.rec')
  if [ -n "$arrived" ]; then
    break
  fi
  if [ "$tries" = 100 ]; then
    echo "no job reached 127.0.0.3 in 20 s"
    exit 1
  fi
  sleep 0.2
done
stop_host 127.0.0.3
parallel_status=0
wait "$parallel_pid" || parallel_status=$?
cat "$CI_LOGS/spread-dying.log"
joblog=$spread/dying/joblog
cat "$joblog"
# The joblog's columns: Seq Host Starttime JobRuntime Send Receive Exitval
# Signal Command. Failed: a status or a signal other than 0.
awk -F '\t' 'NR > 1 && ($7 != 0 || $8 != 0) { print $2 "\t" $9 }' "$joblog" |
  LC_ALL=C sort >"$spread/failed"
failed=$(wc -l <"$spread/failed")
echo "parallel exited with $parallel_status; $failed job(s) failed"
if [ "$failed" = 0 ] || [ "$parallel_status" != "$failed" ]; then
  echo "parallel must fail with the number of failed jobs"
  exit 1
fi
# Each failed job ran on the host that died, and failed jobs are exactly
# the captures with no output; every output that came back is byte-exact.
if awk -F '\t' -v host="$spread_user@127.0.0.3" '$1 != host { found = 1 } END { exit !found }' \
  "$spread/failed"; then
  echo "a job failed on a host that lived"
  exit 1
fi
: >"$spread/lost"
for copy in 1 2 3; do
  for expected in "${spread_expected[@]}"; do
    name=captures/$(basename "$expected" .out)-$copy
    if [ -e "$spread/dying/$name.out" ]; then
      cmp "$expected" "$spread/dying/$name.out"
    else
      printf '%s@127.0.0.3\treframe < %s.rec > %s.out\n' "$spread_user" "$name" "$name" >>"$spread/lost"
    fi
  done
done
if ! diff "$spread/failed" <(LC_ALL=C sort "$spread/lost"); then
  echo "the joblog's failed jobs (<) are not the captures whose output is missing (>)"
  exit 1
fi
stop_spread
trap - EXIT
rm -rf "$spread"
