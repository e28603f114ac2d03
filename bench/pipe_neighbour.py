#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""How many pipelines of one user may run before that user's new pipes get
fewer pages than the default, with a program in the middle of each.

Run as root: sets fs/pipe-user-pages-soft and -hard to the values given
(restoring them at the end), then, as the unprivileged user --uid, starts
pipelines one by one, PROGRAM between two pipes that user made, idle (no
input) or busy (a long stream: the workload over and over, into cat), and
after each makes a new pipe of that user to see its capacity. Stops at the
first new pipe below 64 KiB, or at --max pipelines. Then the sudo case: a
user whose pipe memory has room for two more default pipes makes the two
pipes of `cat f | sudo PROGRAM > out`, PROGRAM runs as root between them,
and the user's next new pipe shows whether PROGRAM took that room.

  bench/pipe_neighbour.py PROGRAM [--uid N] [--soft PAGES] [--hard PAGES]
                          [--max N] [--workload FILE]
"""

import argparse
import fcntl
import json
import os
import socket
import subprocess
import sys
import time

F_SETPIPE_SZ, F_GETPIPE_SZ = 1031, 1032
LIMITS = "/proc/sys/fs/pipe-user-pages-"


def new_pipe_size():
    """The capacity of a new pipe of this process's user; 0 if none can be
    made (past a hard limit)."""
    try:
        r, w = os.pipe()
    except OSError:
        return 0
    size = fcntl.fcntl(r, F_GETPIPE_SZ)
    os.close(r)
    os.close(w)
    return size


def pipelines(program, busy, most, workload):
    """Runs as the user: starts pipelines until a new pipe is below 64 KiB.
    Returns (pipelines running when that happened or None, pipelines whose
    output pipe was grown)."""
    procs, held, grown = [], [], 0
    try:
        for k in range(1, most + 1):
            try:
                a, b = os.pipe(), os.pipe()
            except OSError:
                return k, grown
            try:
                if busy:
                    procs.append(subprocess.Popen(["sh", "-c", 'while cat "$0"; do :; done',
                                                   workload], stdout=a[1]))
                    procs.append(subprocess.Popen(["cat"], stdin=b[0],
                                                  stdout=subprocess.DEVNULL))
                procs.append(subprocess.Popen([program], stdin=a[0], stdout=b[1]))
            except OSError:
                # Past a hard limit the user's pipes fail outright (ENFILE),
                # the ones a program start makes here among them.
                return k, grown
            watch = os.dup(b[0])
            for fd in (a[0], b[1]) + ((a[1], b[0]) if busy else ()):
                os.close(fd)
            held += [watch] + ([] if busy else [a[1]])
            time.sleep(0.2 if busy else 0.05)
            grown += fcntl.fcntl(watch, F_GETPIPE_SZ) > 65536
            if new_pipe_size() < 65536:
                return k, grown
        return None, grown
    finally:
        for p in procs:
            p.kill()
        for p in procs:
            p.wait()
        for fd in held:
            os.close(fd)


def as_user(uid, work):
    """Runs work() in a child process as `uid`; returns the string it
    returns."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        # The child ends here whatever happens: it must not run the
        # parent's clean-up, which only root may do.
        try:
            os.close(r)
            os.setgroups([])
            os.setresgid(uid, uid, uid)
            os.setresuid(uid, uid, uid)
            os.write(w, str(work()).encode())
        except BaseException as error:  # noqa: B036 -- reported by the parent
            sys.stderr.write(f"pipe_neighbour: as user {uid}: {error!r}\n")
            os._exit(1)
        os._exit(0)
    os.close(w)
    with os.fdopen(r) as f:
        out = f.read()
    os.waitpid(pid, 0)
    return out


def sudo_case(program, uid):
    """The user fills its pipe memory to room for two default pipes beyond
    the pipeline's own two; `program` runs as root between those two.
    Returns the program's pipes and the user's next new pipe, in bytes."""
    mine, theirs = socket.socketpair()
    pid = os.fork()
    if pid == 0:
        # The child ends here whatever happens: it must not run the
        # parent's clean-up, which only root may do.
        try:
            mine.close()
            os.setgroups([])
            os.setresgid(uid, uid, uid)
            os.setresuid(uid, uid, uid)
            held = []
            while True:  # 1 MiB pipes while they can be had
                try:
                    r, w = os.pipe()
                except OSError:  # past a hard limit
                    break
                held += [r, w]
                try:
                    fcntl.fcntl(w, F_SETPIPE_SZ, 1 << 20)
                except OSError:
                    break
            for _ in range(4):  # the last one made, and one grown, given back
                os.close(held.pop())
            while new_pipe_size() == 65536:  # default pipes up to the limit
                r, w = os.pipe()
                held += [r, w]
            for _ in range(8):  # room for four default pipes given back
                os.close(held.pop())
            a, b = os.pipe(), os.pipe()
            socket.send_fds(theirs, [b"p"], [a[0], b[1]])
            os.close(a[0])
            os.close(b[1])
            theirs.recv(1)
            report = f"{fcntl.fcntl(a[1], F_GETPIPE_SZ)} {fcntl.fcntl(b[0], F_GETPIPE_SZ)} "
            report += str(new_pipe_size())
            os.close(a[1])
            while os.read(b[0], 1 << 16):
                pass
            theirs.send(report.encode())
        except BaseException as error:  # noqa: B036 -- reported here
            sys.stderr.write(f"pipe_neighbour: the sudo case, as user {uid}: {error!r}\n")
            os._exit(1)
        os._exit(0)
    theirs.close()
    _, fds, _, _ = socket.recv_fds(mine, 1, 2)
    if len(fds) != 2:
        os.waitpid(pid, 0)
        return None
    proc = subprocess.Popen([program], stdin=fds[0], stdout=fds[1])
    os.close(fds[0])
    os.close(fds[1])
    time.sleep(0.5)
    mine.send(b"g")
    report = mine.recv(64).decode().split()
    proc.wait()
    os.waitpid(pid, 0)
    return [int(x) for x in report] if len(report) == 3 else None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("program")
    parser.add_argument("--uid", type=int, default=65534, help="the unprivileged user")
    parser.add_argument("--soft", type=int, default=16384, help="pipe-user-pages-soft")
    parser.add_argument("--hard", type=int, default=0, help="pipe-user-pages-hard")
    parser.add_argument("--max", type=int, default=200, help="pipelines at most")
    parser.add_argument("--workload", help="records for the busy pipelines (readable by --uid)")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("pipe_neighbour: run as root: it sets the pipe-memory limits and changes user")
    program = os.path.abspath(args.program) if os.sep in args.program else args.program
    saved = {k: open(LIMITS + k).read().strip() for k in ("soft", "hard")}
    try:
        for k in ("soft", "hard"):
            with open(LIMITS + k, "w") as f:
                f.write(str(getattr(args, k)))
        modes = [False] + ([True] if args.workload else [])
        for busy in modes:
            def work(busy=busy):
                return json.dumps(pipelines(program, busy, args.max, args.workload))
            answer = as_user(args.uid, work)
            if not answer:
                sys.exit(f"pipe_neighbour: the {'busy' if busy else 'idle'} pipelines as user "
                         f"{args.uid} failed (see above)")
            first, grown = json.loads(answer)
            what = "busy" if busy else "idle"
            if first is None:
                print(f"{what}: {args.max} pipelines, the user's new pipes still 64 KiB; "
                      f"{grown} with a grown output pipe")
            else:
                print(f"{what}: {first - 1} pipelines with the user's new pipes at 64 KiB, "
                      f"pipeline {first} takes them below; {grown} with a grown output pipe")
        sudo = sudo_case(program, args.uid)
        if sudo is None:
            print("as root between a user's pipes near its limit: could not be set up here")
        else:
            grown_in, grown_out, after = sudo
            print(f"as root between a user's pipes near its limit: its pipes {grown_in} and "
                  f"{grown_out} bytes, the user's next new pipe {after} bytes")
    finally:
        for k, v in saved.items():
            with open(LIMITS + k, "w") as f:
                f.write(v)


if __name__ == "__main__":
    main()
