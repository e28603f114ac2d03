#!/bin/sh
# SPDX-License-Identifier: MIT
# A regular file on standard input, positioned past 4 GiB and dated after
# 2038, takes the regular-file path: two records at 4 GiB + 4099 of a
# sparse file, read from there, come out exactly, with status 0. Under
# QEMU, the emulator's own system-call trace (-strace) shows that standard
# input was recognised as a regular file: its fstat succeeded, its position
# was asked for (a SEEK_CUR seek that succeeded), and no poll() preceded any
# read. A 32-bit build without 64-bit file offsets, or without 64-bit
# times, does neither of the last two: its C library's fstat() fails with
# EOVERFLOW for a size past 2 GiB or a time past 2038, after a system call
# that succeeded (the trace shows that call, not the error).
#   tests/stdin_past_4gib.sh EXE DIR [EMULATOR...]
# Without an emulator (a native build): output and status only. The file
# goes in $TMPDIR (or /tmp), or in DIR where that file system keeps no
# holes; it takes a few KiB on disk.
set -eu

exe=$1
fallback=$2
shift 2
# What is left is the emulator's command, if any, word by word.
offset=4294971395 # 4 GiB + 4099: past 2^32, off any page boundary

work=
trap 'if [ -n "$work" ]; then rm -rf "$work"; fi' EXIT
trap 'exit 1' HUP INT TERM

# A directory whose file system keeps a 64 MiB hole as a hole: a byte
# written past it takes one page or block (64 KiB on some kernels, more with
# huge pages), far below 8192 blocks of 512 bytes (4 MiB).
for dir in "${TMPDIR:-/tmp}" "$fallback"; do
  work=$(mktemp -d "$dir/reframe_past_4gib.XXXXXX") || continue
  printf x | dd of="$work/probe" bs=1 seek=67108864 status=none
  if [ "$(stat -c %b "$work/probe")" -le 8192 ]; then
    break
  fi
  rm -rf "$work"
  work=
done
if [ -z "$work" ]; then
  echo "no file system here keeps holes: a 4 GiB file would fill the disk" >&2
  exit 77
fi

# Input records: 3 header bytes, the payload size less one (2 bytes, low
# byte first), the payload, 2 trailer bytes. Output records: 0x01, the
# header, the trailer, the payload.
printf 'T1A\000\000x\252\273T2B\002\000xyz\314\335' |
  dd of="$work/input" bs=1 seek="$offset" status=none
printf '\001T1A\000\000\252\273x\001T2B\002\000\314\335xyz' >"$work/expected"
if [ "$(stat -c %b "$work/input")" -gt 8192 ]; then
  echo "the sparse input takes $(stat -c %b "$work/input") blocks on disk" >&2
  exit 1
fi

# Dated after 2038 (2100-01-01), which a 32-bit time_t cannot hold.
touch -d @4102444800 "$work/input"
if [ "$(stat -c %Y "$work/input")" != 4102444800 ]; then
  echo "this file system cannot date a file after 2038" >&2
  exit 77
fi

# The emulator's own trace goes to standard error, after its command.
trace=no
case ${1:-} in
  *qemu-*) trace=yes ;;
esac

# Standard output is a named FIFO, which the program never grows: written
# in units of its capacity, it holds the two records, shorter than a unit,
# over its next read, which it makes at once only when it knows that read
# cannot wait (a regular file); otherwise it asks poll() first. Opened
# read-write here, the FIFO opens without waiting and keeps what is written
# until cat, started before and bounded by its own time limit, has read it.
mkfifo "$work/fifo"
exec 3<>"$work/fifo"
timeout 60 cat <"$work/fifo" >"$work/output" 3>&- &
reader=$!
# dd moves the shared file offset (skip= seeks a seekable input; count=0
# copies nothing); the program then starts there.
status=0
{
  dd bs=1 skip="$offset" count=0 status=none
  if [ "$trace" = yes ]; then
    timeout 60 "$@" -strace "$exe" >&3 2>"$work/stderr"
  else
    timeout 60 "$@" "$exe" >&3 2>"$work/stderr"
  fi
} <"$work/input" || status=$?
exec 3>&-
reader_status=0
wait "$reader" || reader_status=$?

fail=0
if [ "$status" -ne 0 ]; then
  echo "exit status $status, not 0" >&2
  fail=1
fi
if [ "$reader_status" -ne 0 ]; then
  echo "the FIFO's reader ended with status $reader_status" >&2
  fail=1
fi
if ! cmp "$work/expected" "$work/output" >&2; then
  echo "output differs from the two records expected" >&2
  fail=1
fi
if [ "$trace" = yes ]; then
  # qemu's trace lines: PID CALL(ARGS) = RESULT. Where the trace is not
  # understood (no read of standard input in it), the checks below cannot
  # be trusted.
  if ! grep -Eq '^[0-9]+ read\(0,' "$work/stderr"; then
    echo "no read of standard input in the trace" >&2
    fail=1
  fi
  if ! grep -Eq '^[0-9]+ (fstat64|fstat|newfstatat|fstatat64|statx)\(0,.* = 0$' "$work/stderr"; then
    echo "no fstat of standard input that succeeded" >&2
    fail=1
  fi
  # _llseek leaves the position in memory and returns 0; lseek returns it.
  if ! grep -Eq "^[0-9]+ (_llseek\(0,0,0,.*,SEEK_CUR\) = 0|lseek\(0,0,SEEK_CUR\) = $offset)$" \
    "$work/stderr"; then
    echo "standard input's position was not asked for, or not told" >&2
    fail=1
  fi
  if grep -Eq '^[0-9]+ p?poll(_time64)?\(' "$work/stderr"; then
    echo "poll() before reading a regular file" >&2
    fail=1
  fi
elif [ -s "$work/stderr" ]; then
  echo "unexpected standard error:" >&2
  fail=1
fi
if [ "$fail" -ne 0 ]; then
  echo "standard error (with the emulator's trace, if any):" >&2
  cat "$work/stderr" >&2
fi
exit "$fail"
