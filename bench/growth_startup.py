#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What reframe's pipe growth costs at start-up, for a tiny input.

Runs PROGRAM many times in the middle of a pipeline, between two pipes made
here, over the shipped sample (a few records): in turn with pipes as made (64 KiB, so the
program checks its user's room with probe pipes and grows both) and with
pipes grown beforehand to 1 MiB (so it finds them large and leaves them,
after the same fstat calls). The difference of the median wall times, from
start to exit, is what the probes and the growth cost.

  bench/growth_startup.py PROGRAM [--runs N]
"""

import argparse
import fcntl
import os
import statistics
import subprocess
import time

F_SETPIPE_SZ = 1031
# The shipped sample, a few records: the tiny input.
SAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "docs", "sample.rec")


def once(program, grown, record):
    """Seconds from start to exit of one run, pipes grown beforehand or not."""
    a, b = os.pipe(), os.pipe()
    if grown:
        for fd in (a[1], b[1]):
            fcntl.fcntl(fd, F_SETPIPE_SZ, 1 << 20)
    os.write(a[1], record)
    os.close(a[1])
    start = time.perf_counter()
    proc = subprocess.Popen([program], stdin=a[0], stdout=b[1])
    proc.wait()
    elapsed = time.perf_counter() - start
    for fd in (a[0], b[0], b[1]):
        os.close(fd)
    if proc.returncode != 0:
        raise SystemExit(f"growth_startup: {program} failed with status {proc.returncode}")
    return elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("program")
    parser.add_argument("--runs", type=int, default=1001)
    args = parser.parse_args()
    program = os.path.abspath(args.program)
    with open(SAMPLE, "rb") as f:
        record = f.read()
    times = {False: [], True: []}
    for k in range(args.runs):
        for grown in ((False, True) if k % 2 == 0 else (True, False)):
            times[grown].append(once(program, grown, record))
    made, large = statistics.median(times[False]), statistics.median(times[True])
    print(f"{args.runs} runs each: pipes as made {made * 1e6:.0f} µs, pipes already large "
          f"{large * 1e6:.0f} µs; the growth checks cost {(made - large) * 1e6:.0f} µs")


if __name__ == "__main__":
    main()
