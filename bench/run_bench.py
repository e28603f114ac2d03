#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Times reframe against cat and the stdio baseline, side by side.

Generates deterministic workloads and times them in four set-ups: from a
file to /dev/null, in the pipeline cat FILE... | X | cat > /dev/null, from a
file into a pipe, X < FILE | cat > /dev/null, and from a pipe into a file,
cat FILE... | X > OUT. Each run of cat lasts at least --min-seconds: the set-ups
that read a file read one made of several copies of the workload, the others
pass the workload to their first cat several times. reframe and cat run in
pairs, one right after the other, the order swapped from pair to pair; each
pair gives one ratio, and the table shows the median ratio with its spread
beside median times and CPU times. The stdio baseline is slow, so it runs
fewer pairs, each against reframe over one copy of the workload. The three
set-ups with pipes run again with reframe's pipes as other growths would make
them (see GROWTHS, and --variant for other builds), and with cat in
reframe's place, round-robin. Also reports reframe's peak memory and the
machine's load before and after and the CPU other processes took meanwhile,
and writes the tables to docs/benchmarks.md and a plot to docs/throughput.png:
not where the 1-minute load at the start, or the cores other processes kept
busy during the run, came to more than a quarter of the machine's cores,
unless given --busy.

  bench/run_bench.py [--quick] [--build DIR] [--mib N] [--reps N]
                     [--baseline-reps N] [--growth-reps N] [--min-seconds S]
                     [--only WORKLOAD] [--setup SETUP] [--variant NAME=PATH]
                     [--growths-only] [--busy] [--plot-only]
"""

import argparse
import ctypes
import fcntl
import math
import os
import platform
import shlex
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

WORKLOADS = [  # name, smallest and largest payload
    ("1 B", 1, 1),
    ("1-64 B", 1, 64),
    ("1000-1500 B", 1000, 1500),
    ("64 KiB", 65536, 65536),
]

# Copies of a workload, at most: bounds the size of the file set-up's file.
MAX_COPIES = 64


def wait_timed(proc):
    """Waits for proc; returns (exit code, CPU seconds: user + system)."""
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, usage.ru_utime + usage.ru_stime


def run_file(argv, path, _passes=1):
    """Runs argv with the file as stdin and /dev/null as stdout. Returns
    (wall seconds, the program's CPU seconds)."""
    with open(path, "rb") as src, open(os.devnull, "wb") as sink:
        start = time.perf_counter()
        status, cpu = wait_timed(subprocess.Popen(argv, stdin=src, stdout=sink))
        elapsed = time.perf_counter() - start
    if status != 0:
        sys.exit(f"run_bench: {argv[0]} failed with status {status}")
    return elapsed, cpu


def run_pipe(argv, path, passes=1):
    """Runs cat FILE... | argv | cat > /dev/null, FILE given `passes` times.
    Returns (wall seconds, the middle program's CPU seconds): what it burns,
    the other stages lose."""
    with open(os.devnull, "wb") as sink:
        start = time.perf_counter()
        head = subprocess.Popen(["cat"] + [path] * passes, stdout=subprocess.PIPE)
        middle = subprocess.Popen(argv, stdin=head.stdout, stdout=subprocess.PIPE)
        head.stdout.close()
        tail = subprocess.Popen(["cat"], stdin=middle.stdout, stdout=sink)
        middle.stdout.close()
        status, cpu = wait_timed(middle)
        head.wait()
        tail.wait()
        elapsed = time.perf_counter() - start
    if status != 0 or head.returncode or tail.returncode:
        sys.exit(f"run_bench: pipeline through {argv[0]} failed")
    return elapsed, cpu


def run_file_to_pipe(argv, path, _passes=1):
    """Runs argv < FILE | cat > /dev/null. Returns (wall seconds, argv's CPU
    seconds)."""
    with open(path, "rb") as src, open(os.devnull, "wb") as sink:
        start = time.perf_counter()
        middle = subprocess.Popen(argv, stdin=src, stdout=subprocess.PIPE)
        tail = subprocess.Popen(["cat"], stdin=middle.stdout, stdout=sink)
        middle.stdout.close()
        status, cpu = wait_timed(middle)
        tail.wait()
        elapsed = time.perf_counter() - start
    if status != 0 or tail.returncode:
        sys.exit(f"run_bench: {argv[0]} into a pipe failed")
    return elapsed, cpu


def run_pipe_to_file(argv, path, passes=1):
    """Runs cat FILE... | argv > OUT, FILE given `passes` times, OUT a file
    made empty before each run. Returns (wall seconds, argv's CPU seconds)."""
    with open(path + ".out", "wb") as sink:
        start = time.perf_counter()
        head = subprocess.Popen(["cat"] + [path] * passes, stdout=subprocess.PIPE)
        middle = subprocess.Popen(argv, stdin=head.stdout, stdout=sink)
        head.stdout.close()
        status, cpu = wait_timed(middle)
        head.wait()
        elapsed = time.perf_counter() - start
    os.remove(path + ".out")
    if status != 0 or head.returncode:
        sys.exit(f"run_bench: {argv[0]} from a pipe into a file failed")
    return elapsed, cpu


SETUPS = [("file", run_file), ("pipe", run_pipe), ("file to pipe", run_file_to_pipe),
          ("pipe to file", run_pipe_to_file)]

# reframe's pipe growth against the alternatives, in the three set-ups that
# have pipes: the middle of a pipeline (cat FILE... | X | cat > /dev/null),
# from a file into a pipe (X < FILE | cat > /dev/null) and from a pipe into a
# file (cat FILE... | X > OUT). The pipes are made here: sized beforehand for
# an alternative imitated (reframe leaves a pipe it finds at its own target
# or more as it is, and writes one of 256 KiB or more like a file), with
# reframe's own requests to grow
# a pipe refused, as a system refuses them. Name, stdin and stdout pipe sizes
# made beforehand (0: the default, 64 KiB), whether reframe's growth is
# refused. The first is the reference that the others are divided by.
GROWTHS = [
    ("as built", 0, 0, False),
    ("both 1 MiB (as 1.0.0 grew them)", 1 << 20, 1 << 20, True),
    ("both 256 KiB (as 2.0.0 grew them)", 256 << 10, 256 << 10, True),
    ("none: 64 KiB, written in units", 0, 0, True),
]
GROWTH_SETUPS = ["pipe", "file to pipe", "pipe to file"]
F_SETPIPE_SZ = 1031
# fcntl's system call number, for the filter that refuses pipe growth.
SYS_FCNTL = {"x86_64": 72, "aarch64": 25, "s390x": 55}.get(platform.machine())


def refuse_pipe_growth():
    """Installs, in this process and what it starts, a seccomp filter under
    which fcntl(F_SETPIPE_SZ) fails with EPERM. Runs between fork and exec."""
    low = 28 if sys.byteorder == "big" else 24  # the command: args[1]'s low half
    ld, jeq, ret = 0x20, 0x15, 0x06  # BPF_LD|W|ABS, BPF_JMP|JEQ|K, BPF_RET|K
    allow, eperm = 0x7FFF0000, 0x00050000 | 1
    program = b"".join(struct.pack("=HBBI", *op) for op in [
        (ld, 0, 0, 0), (jeq, 0, 3, SYS_FCNTL), (ld, 0, 0, low),
        (jeq, 0, 1, F_SETPIPE_SZ), (ret, 0, 0, eperm), (ret, 0, 0, allow)])

    class Program(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_char_p)]

    libc = ctypes.CDLL(None, use_errno=True)
    fprog = Program(len(program) // 8, program)
    if libc.prctl(38, 1, 0, 0, 0) != 0 or libc.prctl(22, 2, ctypes.byref(fprog), 0, 0) != 0:
        os._exit(125)  # PR_SET_NO_NEW_PRIVS, PR_SET_SECCOMP with a filter


def allow_all():
    """Between fork and exec, as refuse_pipe_growth, but installs nothing."""


def sized_pipe(size, what):
    """A new pipe, given `size` bytes first unless 0."""
    ends = os.pipe()
    try:
        if size:
            fcntl.fcntl(ends[1], F_SETPIPE_SZ, size)
    except OSError as e:
        sys.exit(f"run_bench: a pipe of {size} bytes for {what}: {e.strerror}")
    return ends


def run_grown(setup, growth):
    """A runner of `setup` (one of GROWTH_SETUPS) over pipes made here as
    `growth` says. Returns (wall seconds, argv's CPU seconds)."""
    name, in_size, out_size, refused = growth

    def run(argv, path, passes=1):
        has_in, has_out = setup != "file to pipe", setup != "pipe to file"
        to_middle = sized_pipe(in_size, name) if has_in else None
        from_middle = sized_pipe(out_size, name) if has_out else None
        src = open(path, "rb") if not has_in else None
        dst = open(path + ".out", "wb") if not has_out else None
        start = time.perf_counter()
        head = tail = None
        if has_in:
            head = subprocess.Popen(["cat"] + [path] * passes, stdout=to_middle[1])
            os.close(to_middle[1])
        # Started the same way either way: a function between fork and exec.
        middle = subprocess.Popen(argv, stdin=to_middle[0] if has_in else src,
                                  stdout=from_middle[1] if has_out else dst,
                                  preexec_fn=refuse_pipe_growth if refused else allow_all)
        if has_in:
            os.close(to_middle[0])
        if has_out:
            os.close(from_middle[1])
            with open(os.devnull, "wb") as sink:
                tail = subprocess.Popen(["cat"], stdin=from_middle[0], stdout=sink)
            os.close(from_middle[0])
        status, cpu = wait_timed(middle)
        for other in (head, tail):
            if other is not None:
                other.wait()
        elapsed = time.perf_counter() - start
        for f in (src, dst):
            if f is not None:
                f.close()
        if dst is not None:
            os.remove(path + ".out")
        if status != 0 or any(p is not None and p.returncode for p in (head, tail)):
            sys.exit(f"run_bench: {setup} through {argv[0]} with pipes {name} failed")
        return elapsed, cpu
    return run


def growths_for(reframe, variants):
    """The alternatives timed: GROWTHS (where this machine can refuse growth),
    then each variant build with its own growth."""
    runs = [(g[0], g, reframe) for g in GROWTHS if not g[3] or SYS_FCNTL is not None]
    runs += [(name, (name, 0, 0, False), path) for name, path in variants]
    return runs


def measure_growths(setup, reframe, variants, path, passes, reps):
    """reframe in `setup` with each alternative growth, and cat in its place,
    all run round-robin, the order turned by one from round to round. Each
    round gives each alternative its ratio of wall times to the first (as
    built); returns, for each, its median wall time and the median, smallest
    and largest of its ratios."""
    runs = growths_for(reframe, variants)
    entries = [(name, [binary], run_grown(setup, growth)) for name, growth, binary in runs]
    entries.append(("cat in its place", ["cat"], run_grown(setup, ("cat", 0, 0, False))))
    wall = {name: [] for name, _, _ in entries}
    for rep in range(reps):
        turn = rep % len(entries)
        for name, argv, runner in entries[turn:] + entries[:turn]:
            wall[name].append(runner(argv, path, passes)[0])
    reference = wall[entries[0][0]]
    return [(name, statistics.median(wall[name]),
             spread([a / b for a, b in zip(wall[name], reference)])) for name, _, _ in entries]


def reads_file(setup):
    """Whether the set-up's standard input is the file itself (a file of
    copies when one pass is too short), rather than cat's pipe."""
    return setup in ("file", "file to pipe")


def peak_rss_kib(argv, path, setup):
    """Peak resident memory of argv over the file, in the given set-up, as GNU
    time reports it. (The rusage of a child of this script would count the
    script's own memory, which the child holds between fork and exec.)"""
    with tempfile.NamedTemporaryFile("r") as report:
        timed = ["/usr/bin/time", "-f", "%M", "-o", report.name] + argv
        if setup == "file":
            with open(path, "rb") as src, open(os.devnull, "wb") as sink:
                subprocess.run(timed, stdin=src, stdout=sink, check=True)
        elif setup == "file to pipe":
            command = " ".join(shlex.quote(word) for word in timed)
            subprocess.run(f"{command} < {shlex.quote(path)} | cat > /dev/null", shell=True,
                           check=True)
        elif setup == "pipe to file":
            command = " ".join(shlex.quote(word) for word in timed)
            out = shlex.quote(path + ".out")
            subprocess.run(f"cat {shlex.quote(path)} | {command} > {out}; rm -f {out}",
                           shell=True, check=True)
        else:
            command = " ".join(shlex.quote(word) for word in timed)
            subprocess.run(f"cat {shlex.quote(path)} | {command} | cat > /dev/null", shell=True,
                           check=True)
        return int(report.read().split()[-1])


def machine():
    """CPU model, cores and kernel: figures from one machine can mislead on
    another."""
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{model}, {os.cpu_count()} cores, {platform.system()} {platform.release()}"


def load_average():
    try:
        return os.getloadavg()[0]
    except OSError:
        return float("nan")


def cpu_seconds():
    """(CPU seconds the whole machine has spent busy, those of this process
    and its reaped children): their difference over a run is what other
    processes took. The load average cannot tell that after a run, since
    the run's own pipelines keep it up."""
    try:
        with open("/proc/stat") as f:
            ticks = [int(t) for t in f.readline().split()[1:]]
        # idle and iowait are not busy; guest time is already in user time.
        busy = sum(ticks[:8]) - ticks[3] - ticks[4]
    except (OSError, ValueError, IndexError):
        return float("nan"), 0.0
    own = os.times()
    return busy / os.sysconf("SC_CLK_TCK"), own.user + own.system + own.children_user + \
        own.children_system


def available_bytes():
    """Memory the kernel can hand out without swapping, page cache included."""
    try:
        with open("/proc/meminfo") as info:
            for line in info:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 4 << 30


def concatenate(path, copies, out):
    """Writes `copies` copies of the file at `path` to `out`, and syncs it so
    that write-back does not run during the timed runs."""
    with open(out, "wb") as dst:
        for _ in range(copies):
            with open(path, "rb") as src:
                shutil.copyfileobj(src, dst, 1 << 20)
        dst.flush()
        os.fsync(dst.fileno())


def spread(values):
    """Median, smallest and largest."""
    return statistics.median(values), min(values), max(values)


def paired(runner, first, second, path, passes, reps):
    """Runs the two programs `reps` times each, in pairs, the order swapped
    from one pair to the next. Returns for each program its wall and CPU
    seconds, run by run, and the ratios first / second, pair by pair."""
    (name_a, argv_a), (name_b, argv_b) = first, second
    wall = {name_a: [], name_b: []}
    cpu = {name_a: [], name_b: []}
    for rep in range(reps):
        order = [(name_a, argv_a), (name_b, argv_b)]
        if rep % 2:
            order.reverse()
        for name, argv in order:
            w, c = runner(argv, path, passes)
            wall[name].append(w)
            cpu[name].append(c)
    ratios = [a / b for a, b in zip(wall[name_a], wall[name_b])]
    return wall, cpu, ratios


def calibrate(setup, runner, path, size, args):
    """Warms the page cache, then finds how many passes over the workload
    take cat at least --min-seconds: a guess from one pass (which start-up
    weighs on), checked on the stream itself and raised while short. A file
    of copies must fit in the page cache with room to spare. Returns the
    timed path (a file of copies, which the caller removes, or `path`), the
    passes over it, and the copies of the workload the timed stream holds."""
    runner(["cat"], path)
    copies, timed_path, passes = 1, path, 1
    used = 1
    cap = MAX_COPIES
    if reads_file(setup):
        cap = max(1, min(cap, int(0.5 * available_bytes()) // size))
    if args.min_seconds > 0:
        one_pass = statistics.median(runner(["cat"], path)[0] for _ in range(3))
        copies = min(cap, math.ceil(1.2 * args.min_seconds / one_pass))
        for _ in range(4):
            if reads_file(setup):
                if timed_path != path:
                    os.remove(timed_path)
                timed_path, passes = (path, 1) if copies == 1 else (path + ".big", 1)
                if copies > 1:
                    concatenate(path, copies, timed_path)
            else:
                passes = copies
            used = copies
            runner(["cat"], timed_path, passes)
            shortest = min(runner(["cat"], timed_path, passes)[0] for _ in range(2))
            if shortest >= 1.1 * args.min_seconds or copies == cap:
                break
            copies = min(cap, math.ceil(copies * 1.2 * args.min_seconds / shortest))
    return timed_path, passes, used


def measure(setup, runner, tools, path, size, args):
    """One workload in one set-up: reframe against cat over a stream that
    takes cat at least --min-seconds, and the baseline against reframe over
    one copy of the workload; where the set-up has pipes, reframe's growth
    against the alternatives over the same stream."""
    reframe, cat, baseline = (("reframe", [tools["reframe"]]), ("cat", ["cat"]),
                              ("baseline", [tools["baseline"]]))
    timed_path, passes, used = calibrate(setup, runner, path, size, args)
    growths = []
    try:
        wall, cpu, ratios = ({}, {}, []) if args.growths_only else paired(
            runner, reframe, cat, timed_path, passes, args.reps)
        rss = 0 if args.growths_only else peak_rss_kib([tools["reframe"]], timed_path, setup)
        if setup in GROWTH_SETUPS:
            growths = measure_growths(setup, tools["reframe"], args.variant, timed_path, passes,
                                      args.growth_reps)
    finally:
        if timed_path != path:
            os.remove(timed_path)
    if args.growths_only:
        return {"setup": setup, "bytes": size, "copies": used, "growths": growths}
    base_wall, base_cpu, base_ratios = paired(runner, baseline, reframe, path, 1,
                                              args.baseline_reps)
    stream = size * used
    return {
        "setup": setup, "bytes": size, "copies": used,
        "wall": {p: statistics.median(t) for p, t in wall.items()},
        "cpu": {p: statistics.median(t) for p, t in cpu.items()},
        "shortest_cat": min(wall["cat"]),
        "vs_cat": spread(ratios),
        "vs_base": spread(base_ratios),
        "mbs": {
            "reframe": stream / statistics.median(wall["reframe"]) / 1e6,
            "cat": stream / statistics.median(wall["cat"]) / 1e6,
            "baseline": size / statistics.median(base_wall["baseline"]) / 1e6,
        },
        "rss": rss,
        "growths": growths,
    }


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(here)
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(root, "build"))
    parser.add_argument("--mib", type=int, default=256, help="size of each workload")
    parser.add_argument("--reps", type=int, default=11, help="pairs of reframe and cat")
    parser.add_argument("--baseline-reps", type=int, default=3,
                        help="pairs of the stdio baseline and reframe")
    parser.add_argument("--min-seconds", type=float, default=0.5,
                        help="shortest run of cat: workloads are passed that many times over")
    parser.add_argument("--only", action="append", metavar="WORKLOAD",
                        choices=[name for name, _, _ in WORKLOADS],
                        help="run this workload alone: "
                        + ", ".join(f"'{name}'" for name, _, _ in WORKLOADS)
                        + "; may be repeated")
    parser.add_argument("--docs", default=os.path.join(root, "docs"))
    parser.add_argument("--quick", action="store_true",
                        help="small workloads and few repetitions, to prove the command works")
    parser.add_argument("--plot-only", action="store_true",
                        help="redraw the plot from the data file of the last run")
    parser.add_argument("--growth-reps", type=int, default=11,
                        help="rounds of the growth alternatives")
    parser.add_argument("--growths-only", action="store_true",
                        help="time the growth alternatives only, and write nothing")
    parser.add_argument("--variant", action="append", default=[], metavar="NAME=PATH",
                        type=lambda text: tuple(text.split("=", 1)),
                        help="another build of reframe, timed among the growth alternatives "
                        "with its own growth; may be repeated")
    parser.add_argument("--setup", action="append", metavar="SETUP",
                        choices=[name for name, _ in SETUPS],
                        help="run this set-up alone; may be repeated")
    parser.add_argument("--busy", action="store_true",
                        help="write the published table and plot even from a busy machine")
    args = parser.parse_args()
    if args.quick:
        args.mib, args.reps, args.baseline_reps, args.min_seconds = 4, 2, 1, 0.0
        args.growth_reps = 2
    if args.plot_only:
        stem = "throughput" if not args.quick else "throughput-quick"
        plot(os.path.join(args.docs, stem + ".dat"), os.path.join(args.docs, stem + ".png"), args)
        return

    tools = {name: os.path.join(args.build, rel) for name, rel in [
        ("reframe", "reframe"), ("make_workload", "bench/make_workload"),
        ("baseline", "bench/stdio_baseline")]}
    for path in tools.values():
        if not os.access(path, os.X_OK):
            sys.exit(f"run_bench: {path} is missing; build the project first")

    work = tempfile.mkdtemp(prefix="reframe-bench-")
    rows = []
    load_before = load_average()
    machine_before, own_before = cpu_seconds()
    started = time.perf_counter()
    try:
        for name, lo, hi in WORKLOADS:
            if args.only and name not in args.only:
                continue
            path = os.path.join(work, f"{lo}-{hi}.rec")
            subprocess.run([tools["make_workload"], str(lo), str(hi), str(args.mib << 20), path],
                           check=True)
            size = os.path.getsize(path)
            # The outputs must agree before anything is timed.
            ref = subprocess.run([tools["reframe"]], stdin=open(path, "rb"),
                                 capture_output=True, check=True).stdout
            base = subprocess.run([tools["baseline"]], stdin=open(path, "rb"),
                                  capture_output=True, check=True).stdout
            if ref != base:
                sys.exit(f"run_bench: reframe and the baseline disagree on {name}")
            del ref, base
            for setup, runner in SETUPS:
                if (args.setup and setup not in args.setup) or (
                        args.growths_only and setup not in GROWTH_SETUPS):
                    continue
                row = measure(setup, runner, tools, path, size, args)
                row["workload"] = name
                rows.append(row)
                if not args.growths_only:
                    print_row(row)
                for growth in row["growths"]:
                    print(format_growth(row, growth), flush=True)
            os.remove(path)
    finally:
        shutil.rmtree(work)
    seconds = time.perf_counter() - started
    machine_after, own_after = cpu_seconds()
    # Cores that other processes kept busy, on average, while this ran.
    # (Kernel threads count as others: writeback of this run's own output
    # among them, so the figure errs on the busy side. Unknown stays NaN,
    # which no quiet machine's check passes.)
    others = (machine_after - machine_before) - (own_after - own_before)
    others = others / seconds if math.isnan(others) else max(0.0, others) / seconds
    run = {"load_before": load_before, "load_after": load_average(), "others": others,
           "minutes": seconds / 60}
    print(f"load average (1 min) {run['load_before']:.2f} before, {run['load_after']:.2f} after "
          f"(this run's own included); other processes kept {others:.2f} cores busy meanwhile; "
          f"{run['minutes']:.1f} minutes")
    if args.growths_only:
        return
    # A quiet machine: a load of at most a quarter of the cores at the start,
    # and other processes using no more than that while the run went on.
    quarter = os.cpu_count() / 4
    if not args.quick and not args.busy and not (
            run["load_before"] <= quarter and others <= quarter):
        sys.exit(f"run_bench: a load of {run['load_before']:.2f} at the start, or "
                 f"{others:.2f} cores taken by other processes during the run, on "
                 f"{os.cpu_count()} cores is above a quarter of them: the figures above are not "
                 "written (--busy writes them)")
    write_docs(rows, run, args)


HEADER = ("| workload | set-up | stream | reframe s | cat s "
          "| reframe time / cat: median (min–max) | reframe CPU s | cat CPU s "
          "| baseline time / reframe: median (min–max) "
          "| reframe MB/s | cat MB/s | baseline MB/s | reframe max RSS |\n"
          "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")


def format_row(r):
    mid, low, high = r["vs_cat"]
    bmid, blow, bhigh = r["vs_base"]
    stream = r["bytes"] * r["copies"]
    stream = f"{stream / 2**30:.2f} GiB" if stream >= 2**30 else f"{stream / 2**20:.0f} MiB"
    plural = "" if r["copies"] == 1 else "s"
    how = f"{r['copies']} cop{'ies' if plural else 'y'} in one file" if reads_file(r["setup"]) \
        else f"{r['copies']} pass{'es' if plural else ''}"
    return (f"| {r['workload']} | {r['setup']} | {stream}: {how} "
            f"| {r['wall']['reframe']:.3f} | {r['wall']['cat']:.3f} "
            f"| **{mid:.2f}x** ({low:.2f}–{high:.2f}) "
            f"| {r['cpu']['reframe']:.3f} | {r['cpu']['cat']:.3f} "
            f"| {bmid:.1f}x ({blow:.1f}–{bhigh:.1f}) "
            f"| {r['mbs']['reframe']:.0f} | {r['mbs']['cat']:.0f} | {r['mbs']['baseline']:.0f} "
            f"| {r['rss'] / 1024:.1f} MiB |")


GROWTH_HEADER = ("| workload | set-up | reframe's pipes | time, s "
                 "| time / as built: median (min–max) |\n|---|---|---|---:|---:|")


def format_growth(row, growth):
    name, wall, (mid, low, high) = growth
    return (f"| {row['workload']} | {row['setup']} | {name} | {wall:.3f} "
            f"| **{mid:.2f}x** ({low:.2f}–{high:.2f}) |")


def print_row(r):
    if not getattr(print_row, "started", False):
        print(HEADER, flush=True)
        print_row.started = True
    print(format_row(r), flush=True)


def write_docs(rows, run, args):
    os.makedirs(args.docs, exist_ok=True)
    label = "quick" if args.quick else "full"
    md = os.path.join(args.docs, "benchmarks.md" if not args.quick else "benchmarks-quick.md")
    shortest = min(r["shortest_cat"] for r in rows)
    with open(md, "w") as f:
        f.write(f"# Throughput ({label} run)\n\n")
        command = " ".join(shlex.quote(word) for word in ["bench/run_bench.py"] + sys.argv[1:])
        f.write(f"Command: `{command}`.\n\n")
        f.write(f"Machine: {machine()}. Load average (1 min) {run['load_before']:.2f} before "
                f"the run, {run['load_after']:.2f} after (the run's own pipelines included); "
                f"other processes kept {run['others']:.2f} cores busy on average during it; "
                f"the run took {run['minutes']:.1f} minutes.\n\n")
        least = (f"was to last at least {args.min_seconds:g} s" if args.min_seconds > 0
                 else "lasts as long as it does (no minimum asked)")
        f.write(f"Workloads of {args.mib} MiB, each passed several times over so that every run "
                f"of cat {least} (the shortest took "
                f"{shortest:.2f} s): in the file set-up, a file of that many copies is the "
                "standard input, to /dev/null; in the pipe set-up "
                "(`cat FILE... | X | cat > /dev/null`), the first cat reads the workload that "
                "many times; in the file-to-pipe set-up (`X < FILE | cat > /dev/null`, against "
                "`cat FILE | cat > /dev/null`), the file of copies goes into a pipe; in the "
                "pipe-to-file set-up (`cat FILE... | X > OUT`), the first cat's pipe goes into "
                "a file, emptied before each run. "
                f"{args.reps} pairs of "
                "reframe and cat per row, run one right after the other with the order "
                "swapped from pair to pair; each pair gives one ratio of wall times, and the "
                "table gives their median with the smallest and largest. Times are medians in "
                "seconds. CPU is user plus system time of the program itself (in the pipe "
                "set-ups, of that stage only): what it burns, the other stages of a "
                "pipeline lose. The stdio baseline is slow: "
                f"{args.baseline_reps} pairs of it and reframe over one copy of the workload "
                "give its ratio. Lower is better for `reframe time / cat`, higher for "
                "`baseline time / reframe`.\n\n")
        f.write(HEADER + "\n")
        for r in rows:
            f.write(format_row(r) + "\n")
        f.write("\n![throughput](throughput.png)\n" if not args.quick else "")
        f.write("\n## Pipe growth\n\n"
                "The set-ups with pipes again, with reframe's pipes as it grows them (as "
                "built: 512 KiB for an output pipe alone, 256 KiB each for pipes on both "
                "sides, 256 KiB for an input pipe alone) and as other growths would make "
                "them: made beforehand at that size, with reframe's own growth refused (a "
                "seccomp filter on F_SETPIPE_SZ); and cat in reframe's place, with default "
                "pipes, which copies the bytes unchanged. The alternatives run round-robin, "
                f"{args.growth_reps} rounds, the order turned by one from round to round, over "
                "the same stream as the row above; each round gives each its ratio of wall "
                "times to as built, and the table gives their median with the smallest and "
                "largest. Lower is better.\n\n")
        f.write(GROWTH_HEADER + "\n")
        for r in rows:
            for g in r["growths"]:
                f.write(format_growth(r, g) + "\n")
    print(f"wrote {md}")
    stem = "throughput" if not args.quick else "throughput-quick"
    data = os.path.join(args.docs, stem + ".dat")
    with open(data, "w") as f:
        f.write("# workload  reframe_MBps  cat_MBps  baseline_MBps\n")
        for r in rows:
            f.write(f"\"{r['workload']} ({r['setup']})\" {r['mbs']['reframe']:.1f} "
                    f"{r['mbs']['cat']:.1f} {r['mbs']['baseline']:.1f}\n")
    plot(data, os.path.join(args.docs, stem + ".png"), args)


def plot(data, png, args):
    if shutil.which("gnuplot") is None:
        print("gnuplot not found; no plot written")
        return
    script = f"""
set terminal pngcairo size 1300,720 font 'sans,11'
set output '{png}'
set title 'Throughput by workload on {machine()} (medians of {args.reps} runs, each of cat at least {args.min_seconds:g} s; higher is better)'
set ylabel 'MB/s of input (log scale)'
set logscale y
set yrange [10:30000]
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set grid ytics
set key top center horizontal
set xtics rotate by -30
set bmargin 9
set rmargin 10
plot '{data}' using 2:xtic(1) title 'reframe' lc rgb '#1f77b4', \\
     '' using 3 title 'cat (copies the bytes unchanged)' lc rgb '#7f7f7f', \\
     '' using 4 title 'stdio baseline' lc rgb '#ff7f0e'
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
    print(f"wrote {png}")


if __name__ == "__main__":
    main()
