#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Times reframe against cat and the stdio baseline, side by side.

Generates deterministic workloads and times them in five set-ups: from a
file to /dev/null (X < FILE > /dev/null), from a file into a new file
(X < FILE > OUT, OUT beside the workload and removed before each run), from
a file into a pipe (X < FILE | cat > /dev/null), in the middle of a pipeline
(cat FILE... | X | cat > /dev/null) and from a pipe into a file
(cat FILE... | X > OUT). Each set-up runs in two machine shapes (--shapes):
"all", every process free to use every CPU the run was started with (the
whole machine unless started under taskset), and "pinned", every process of
the set-up, the cats around X included, held to CPUs 0 and 1.

Each run of cat lasts at least --min-seconds: the set-ups that read a file
read one made of several copies of the workload, the others pass the
workload to their first cat several times; both shapes time the same
stream. reframe and cat run in pairs, one right after the other, the order
swapped from pair to pair; each pair gives one ratio, and the table shows
the median ratio with its spread beside median times and CPU times. The
stdio baseline is slow, so it runs fewer pairs, each against reframe over
one copy of the workload. The three set-ups with pipes run again, in each
shape, with reframe's own pipe growth refused (a seccomp filter on
F_SETPIPE_SZ), with each --variant build, with cat in reframe's place and,
given --presized, with pipes made beforehand as older growths made them, all
round-robin against reframe as built. Also reports reframe's peak memory,
the machine's load before and after and the CPU other processes took
meanwhile, and writes the tables to docs/benchmarks.md and a plot to
docs/throughput.png (a panel per shape): not where the 1-minute load at the
start, or the cores other processes kept busy during the run, came to more
than a quarter of the machine's cores, unless given --busy.

  bench/run_bench.py [--quick] [--build DIR] [--mib N] [--reps N]
                     [--baseline-reps N] [--growth-reps N] [--min-seconds S]
                     [--only WORKLOAD] [--setup SETUP] [--shapes all,pinned]
                     [--variant NAME=PATH] [--presized] [--growths-only]
                     [--busy] [--plot-only]

The workloads and the files written go to the temporary directory (TMPDIR,
else /tmp); the machine line names its file system.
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

# Copies of a workload, at most: bounds the size of the file set-ups' files.
MAX_COPIES = 64

# The CPUs of the pinned shape.
PINNED_CPUS = (0, 1)


def on_cpus(cpus, then=None):
    """A function to run between fork and exec: holds the process (and what
    it starts) to `cpus`, then calls `then` if given. Every process of a
    set-up is started through one, in either shape, so that reframe and cat
    and the cats around them start the same way."""
    def start():
        os.sched_setaffinity(0, cpus)
        if then is not None:
            then()
    return start


def wait_timed(proc):
    """Waits for proc; returns (exit code, CPU seconds: user + system)."""
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, usage.ru_utime + usage.ru_stime


def fresh_output(path):
    """The output file of a run that writes one, beside the workload: any
    left from the run before is removed, so that each run writes a new file."""
    out = path + ".out"
    try:
        os.remove(out)
    except FileNotFoundError:
        pass
    return out


def run_file(argv, path, _passes, cpus):
    """Runs argv with the file as stdin and /dev/null as stdout. Returns
    (wall seconds, the program's CPU seconds)."""
    with open(path, "rb") as src, open(os.devnull, "wb") as sink:
        start = time.perf_counter()
        status, cpu = wait_timed(subprocess.Popen(argv, stdin=src, stdout=sink,
                                                  preexec_fn=on_cpus(cpus)))
        elapsed = time.perf_counter() - start
    if status != 0:
        sys.exit(f"run_bench: {argv[0]} failed with status {status}")
    return elapsed, cpu


def run_file_to_file(argv, path, _passes, cpus):
    """Runs argv < FILE > OUT, OUT a new file beside FILE. Returns (wall
    seconds, argv's CPU seconds)."""
    out = fresh_output(path)
    with open(path, "rb") as src, open(out, "xb") as sink:
        start = time.perf_counter()
        status, cpu = wait_timed(subprocess.Popen(argv, stdin=src, stdout=sink,
                                                  preexec_fn=on_cpus(cpus)))
        elapsed = time.perf_counter() - start
    os.remove(out)
    if status != 0:
        sys.exit(f"run_bench: {argv[0]} from a file into a file failed with status {status}")
    return elapsed, cpu


def run_pipe(argv, path, passes, cpus):
    """Runs cat FILE... | argv | cat > /dev/null, FILE given `passes` times.
    Returns (wall seconds, the middle program's CPU seconds): what it burns,
    the other stages lose."""
    with open(os.devnull, "wb") as sink:
        start = time.perf_counter()
        head = subprocess.Popen(["cat"] + [path] * passes, stdout=subprocess.PIPE,
                                preexec_fn=on_cpus(cpus))
        middle = subprocess.Popen(argv, stdin=head.stdout, stdout=subprocess.PIPE,
                                  preexec_fn=on_cpus(cpus))
        head.stdout.close()
        tail = subprocess.Popen(["cat"], stdin=middle.stdout, stdout=sink,
                                preexec_fn=on_cpus(cpus))
        middle.stdout.close()
        status, cpu = wait_timed(middle)
        head.wait()
        tail.wait()
        elapsed = time.perf_counter() - start
    if status != 0 or head.returncode or tail.returncode:
        sys.exit(f"run_bench: pipeline through {argv[0]} failed")
    return elapsed, cpu


def run_file_to_pipe(argv, path, _passes, cpus):
    """Runs argv < FILE | cat > /dev/null. Returns (wall seconds, argv's CPU
    seconds)."""
    with open(path, "rb") as src, open(os.devnull, "wb") as sink:
        start = time.perf_counter()
        middle = subprocess.Popen(argv, stdin=src, stdout=subprocess.PIPE,
                                  preexec_fn=on_cpus(cpus))
        tail = subprocess.Popen(["cat"], stdin=middle.stdout, stdout=sink,
                                preexec_fn=on_cpus(cpus))
        middle.stdout.close()
        status, cpu = wait_timed(middle)
        tail.wait()
        elapsed = time.perf_counter() - start
    if status != 0 or tail.returncode:
        sys.exit(f"run_bench: {argv[0]} into a pipe failed")
    return elapsed, cpu


def run_pipe_to_file(argv, path, passes, cpus):
    """Runs cat FILE... | argv > OUT, FILE given `passes` times, OUT a new
    file beside FILE. Returns (wall seconds, argv's CPU seconds)."""
    out = fresh_output(path)
    with open(out, "xb") as sink:
        start = time.perf_counter()
        head = subprocess.Popen(["cat"] + [path] * passes, stdout=subprocess.PIPE,
                                preexec_fn=on_cpus(cpus))
        middle = subprocess.Popen(argv, stdin=head.stdout, stdout=sink,
                                  preexec_fn=on_cpus(cpus))
        head.stdout.close()
        status, cpu = wait_timed(middle)
        head.wait()
        elapsed = time.perf_counter() - start
    os.remove(out)
    if status != 0 or head.returncode:
        sys.exit(f"run_bench: {argv[0]} from a pipe into a file failed")
    return elapsed, cpu


# Name (for --setup), name in the tables, runner, and the shell command that
# peak_rss_kib runs it as ({x}: the program, {f}: the file, {o}: the output).
SETUPS = [
    ("file", "file → /dev/null", run_file, "{x} < {f} > /dev/null"),
    ("file to file", "file → file", run_file_to_file, "{x} < {f} > {o}"),
    ("file to pipe", "file into a pipe", run_file_to_pipe, "{x} < {f} | cat > /dev/null"),
    ("pipe", "middle of a pipeline", run_pipe, "cat {f} | {x} | cat > /dev/null"),
    ("pipe to file", "pipe → file", run_pipe_to_file, "cat {f} | {x} > {o}"),
]
LABELS = {name: label for name, label, _, _ in SETUPS}

# reframe's pipe growth against the alternatives, in the three set-ups that
# have pipes: from a file into a pipe (X < FILE | cat > /dev/null), the
# middle of a pipeline (cat FILE... | X | cat > /dev/null) and from a pipe
# into a file (cat FILE... | X > OUT). The pipes are made here: of the
# default size, or sized beforehand for an older growth imitated (reframe
# leaves a pipe it finds at its own target or more as it is, and writes one
# of 256 KiB or more like a file), and reframe's own requests to grow a pipe
# are refused, as a system refuses them, where the entry says so. Name,
# stdin and stdout pipe sizes made beforehand (0: the default, 64 KiB),
# whether reframe's growth is refused, whether it runs only given
# --presized. The first is the reference that the others are divided by.
GROWTHS = [
    ("as built", 0, 0, False, False),
    ("growth refused: 64 KiB, written in units", 0, 0, True, False),
    ("both 1 MiB (as 1.0.0 grew them)", 1 << 20, 1 << 20, True, True),
    ("both 256 KiB (as 2.0.0 grew them)", 256 << 10, 256 << 10, True, True),
]
GROWTH_SETUPS = ["file to pipe", "pipe", "pipe to file"]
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
    name, in_size, out_size, refused, _ = growth

    def run(argv, path, passes, cpus):
        has_in, has_out = setup != "file to pipe", setup != "pipe to file"
        to_middle = sized_pipe(in_size, name) if has_in else None
        from_middle = sized_pipe(out_size, name) if has_out else None
        src = open(path, "rb") if not has_in else None
        dst = open(fresh_output(path), "xb") if not has_out else None
        start = time.perf_counter()
        head = tail = None
        if has_in:
            head = subprocess.Popen(["cat"] + [path] * passes, stdout=to_middle[1],
                                    preexec_fn=on_cpus(cpus))
            os.close(to_middle[1])
        # Started the same way either way: the filter, or nothing, after the CPUs.
        middle = subprocess.Popen(argv, stdin=to_middle[0] if has_in else src,
                                  stdout=from_middle[1] if has_out else dst,
                                  preexec_fn=on_cpus(cpus, refuse_pipe_growth if refused
                                                     else allow_all))
        if has_in:
            os.close(to_middle[0])
        if has_out:
            os.close(from_middle[1])
            with open(os.devnull, "wb") as sink:
                tail = subprocess.Popen(["cat"], stdin=from_middle[0], stdout=sink,
                                        preexec_fn=on_cpus(cpus))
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
            sys.exit(f"run_bench: {LABELS[setup]} through {argv[0]} with pipes {name} failed")
        return elapsed, cpu
    return run


def growths_for(reframe, variants, presized):
    """The alternatives timed: GROWTHS (where this machine can refuse growth,
    the presized ones given --presized), then each variant build with its own
    growth."""
    runs = [(g[0], g, reframe) for g in GROWTHS
            if (not g[3] or SYS_FCNTL is not None) and (presized or not g[4])]
    runs += [(name, (name, 0, 0, False, False), path) for name, path in variants]
    return runs


def measure_growths(setup, reframe, args, path, passes, cpus):
    """reframe in `setup` with each alternative growth, and cat in its place,
    all run round-robin on `cpus`, the order turned by one from round to
    round. Each round gives each alternative its ratio of wall times to the
    first (as built); returns, for each, its median wall time and the median,
    smallest and largest of its ratios."""
    runs = growths_for(reframe, args.variant, args.presized)
    entries = [(name, [binary], run_grown(setup, growth)) for name, growth, binary in runs]
    entries.append(("cat in its place", ["cat"],
                    run_grown(setup, ("cat", 0, 0, False, False))))
    wall = {name: [] for name, _, _ in entries}
    for rep in range(args.growth_reps):
        turn = rep % len(entries)
        for name, argv, runner in entries[turn:] + entries[:turn]:
            wall[name].append(runner(argv, path, passes, cpus)[0])
    reference = wall[entries[0][0]]
    return [(name, statistics.median(wall[name]),
             spread([a / b for a, b in zip(wall[name], reference)])) for name, _, _ in entries]


def reads_file(setup):
    """Whether the set-up's standard input is the file itself (a file of
    copies when one pass is too short), rather than cat's pipe."""
    return setup in ("file", "file to file", "file to pipe")


def writes_file(setup):
    """Whether the set-up's standard output is a new file."""
    return setup in ("file to file", "pipe to file")


def peak_rss_kib(argv, path, setup, cpus):
    """Peak resident memory of argv over the file, in the given set-up, as GNU
    time reports it. (The rusage of a child of this script would count the
    script's own memory, which the child holds between fork and exec.)"""
    with tempfile.NamedTemporaryFile("r") as report:
        timed = ["/usr/bin/time", "-f", "%M", "-o", report.name] + argv
        command = next(c for name, _, _, c in SETUPS if name == setup).format(
            x=" ".join(shlex.quote(word) for word in timed), f=shlex.quote(path),
            o=shlex.quote(fresh_output(path)))
        subprocess.run(command, shell=True, check=True, preexec_fn=on_cpus(cpus))
        if writes_file(setup):
            os.remove(path + ".out")
        return int(report.read().split()[-1])


def cpu_model():
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown CPU"


def l2_per_core():
    """The level 2 cache of CPU 0, as sysfs gives it, else lscpu's total over
    its instances."""
    base = "/sys/devices/system/cpu/cpu0/cache"
    try:
        for index in sorted(os.listdir(base)):
            def read(name):
                with open(os.path.join(base, index, name)) as f:
                    return f.read().strip()
            if read("level") == "2" and read("type") in ("Unified", "Data"):
                size = read("size")
                return f"{int(size[:-1]) // 1024} MiB" if size.endswith("K") and \
                    int(size[:-1]) % 1024 == 0 else size.replace("K", " KiB")
    except (OSError, ValueError):
        pass
    try:
        out = subprocess.run(["lscpu"], capture_output=True, text=True).stdout
        for line in out.splitlines():
            if line.startswith("L2 cache:"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown"


def file_system(directory):
    """The type of the file system that holds `directory`, as df gives it,
    else from the longest mount point of /proc/mounts above it."""
    try:
        out = subprocess.run(["df", "--output=fstype", directory], capture_output=True,
                             text=True).stdout.split()
        if len(out) == 2:
            return out[1]
    except OSError:
        pass
    best, kind = "", "unknown"
    real = os.path.realpath(directory)
    try:
        with open("/proc/mounts") as mounts:
            for line in mounts:
                fields = line.split()
                point = fields[1]
                if (real == point or real.startswith(point.rstrip("/") + "/")) and \
                        len(point) >= len(best):
                    best, kind = point, fields[2]
    except OSError:
        pass
    return kind


def machine(directory):
    """CPU model, CPUs, L2 cache, kernel and the workloads' file system:
    figures from one machine can mislead on another."""
    return (f"{cpu_model()}, {os.cpu_count()} CPUs, L2 {l2_per_core()} per core, "
            f"{platform.system()} {platform.release()}, workloads and output files on "
            f"{file_system(directory)} ({os.path.dirname(directory)})")


def cpu_list(cpus):
    """CPUs as taskset lists them: 0-3,8,9."""
    cpus, parts, i = sorted(cpus), [], 0
    while i < len(cpus):
        j = i
        while j + 1 < len(cpus) and cpus[j + 1] == cpus[j] + 1:
            j += 1
        if j - i >= 2:
            parts.append(f"{cpus[i]}-{cpus[j]}")
        else:
            parts += [str(cpu) for cpu in cpus[i:j + 1]]
        i = j + 1
    return ",".join(parts)


def make_shapes(names, quick):
    """The machine shapes asked for: (name, name in the tables, CPUs). "all"
    is every CPU this script may use: the machine's, unless it was started
    under taskset. Where the pinned CPUs cannot be had (a container's cpuset
    without them), a quick run leaves that shape out; a full one stops."""
    given = os.sched_getaffinity(0)
    shapes = []
    for name in names:
        if name == "all":
            label = f"all {len(given)} CPUs" if len(given) == os.cpu_count() else \
                f"all given: {len(given)} of {os.cpu_count()} CPUs ({cpu_list(given)})"
            shapes.append((name, label, given))
            continue
        # The kernel keeps those of the CPUs asked for that the process may
        # have: ask a child which it got.
        try:
            got = subprocess.run(
                [sys.executable, "-c", "import os; print(*sorted(os.sched_getaffinity(0)))"],
                check=True, capture_output=True, text=True,
                preexec_fn=on_cpus(set(PINNED_CPUS))).stdout.split()
            got = {int(cpu) for cpu in got}
        except (OSError, subprocess.SubprocessError) as e:
            got = f"{e}"
        if got != set(PINNED_CPUS):
            what = f"got CPUs {cpu_list(got)}" if isinstance(got, set) else got
            message = f"cannot hold a process to CPUs {cpu_list(PINNED_CPUS)} ({what})"
            if not quick:
                sys.exit(f"run_bench: {message}; --shapes all runs without them")
            print(f"run_bench: {message}: the pinned shape is left out", flush=True)
            continue
        shapes.append((name, f"pinned: CPUs {cpu_list(got)}", got))
    return shapes


def shape_names(text):
    names = [word.strip() for word in text.split(",") if word.strip()]
    if not names or any(name not in ("all", "pinned") for name in names):
        raise argparse.ArgumentTypeError("a list of 'all' and 'pinned', such as all,pinned")
    return list(dict.fromkeys(names))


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


def meminfo(field, default):
    """A /proc/meminfo figure in bytes."""
    try:
        with open("/proc/meminfo") as info:
            for line in info:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return default


def available_bytes():
    """Memory the kernel can hand out without swapping, page cache included."""
    return meminfo("MemAvailable", 4 << 30)


def background_dirty_bytes():
    """Dirty page cache above which the kernel starts writing back: a file
    written under it stays in memory, and is removed before it goes to disk."""
    def read(name):
        try:
            with open(f"/proc/sys/vm/{name}") as f:
                return int(f.read())
        except (OSError, ValueError):
            return 0
    fixed = read("dirty_background_bytes")
    if fixed:
        return fixed
    return (read("dirty_background_ratio") or 10) * available_bytes() // 100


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


def paired(runner, first, second, path, passes, reps, cpus):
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
            w, c = runner(argv, path, passes, cpus)
            wall[name].append(w)
            cpu[name].append(c)
    ratios = [a / b for a, b in zip(wall[name_a], wall[name_b])]
    return wall, cpu, ratios


def calibrate(setup, runner, path, size, cpus, args):
    """Warms the page cache, then finds how many passes over the workload
    take cat at least --min-seconds on `cpus`: a guess from one pass (which
    start-up weighs on), checked on the stream itself and raised while short.
    A file of copies must fit in the page cache with room to spare, and a
    file written must stay under the kernel's write-back threshold. Returns
    the timed path (a file of copies, which the caller removes, or `path`),
    the passes over it, and the copies of the workload the timed stream
    holds."""
    runner(["cat"], path, 1, cpus)
    copies, timed_path, passes = 1, path, 1
    used = 1
    cap = MAX_COPIES
    if reads_file(setup):
        cap = max(1, min(cap, int(0.5 * available_bytes()) // size))
    if writes_file(setup):
        cap = max(1, min(cap, int(0.5 * background_dirty_bytes()) // size))
    if args.min_seconds > 0:
        one_pass = statistics.median(runner(["cat"], path, 1, cpus)[0] for _ in range(3))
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
            runner(["cat"], timed_path, passes, cpus)
            shortest = min(runner(["cat"], timed_path, passes, cpus)[0] for _ in range(2))
            if shortest >= 1.1 * args.min_seconds or copies == cap:
                break
            copies = min(cap, math.ceil(copies * 1.2 * args.min_seconds / shortest))
    return timed_path, passes, used


def measure(setup, runner, tools, path, size, shapes, args):
    """One workload in one set-up, in each shape: reframe against cat over a
    stream that takes cat at least --min-seconds (found in the first shape,
    and timed in every shape), and the baseline against reframe over one
    copy of the workload; where the set-up has pipes, reframe's growth
    against the alternatives over the same stream. Yields a row per shape."""
    reframe, cat, baseline = (("reframe", [tools["reframe"]]), ("cat", ["cat"]),
                              ("baseline", [tools["baseline"]]))
    timed_path, passes, used = calibrate(setup, runner, path, size, shapes[0][2], args)
    try:
        for _, shape, cpus in shapes:
            growths = []
            wall, cpu, ratios = ({}, {}, []) if args.growths_only else paired(
                runner, reframe, cat, timed_path, passes, args.reps, cpus)
            rss = 0 if args.growths_only else peak_rss_kib([tools["reframe"]], timed_path,
                                                           setup, cpus)
            if setup in GROWTH_SETUPS:
                growths = measure_growths(setup, tools["reframe"], args, timed_path, passes,
                                          cpus)
            if args.growths_only:
                yield {"setup": setup, "shape": shape, "bytes": size, "copies": used,
                       "growths": growths}
                continue
            base_wall, _, base_ratios = paired(runner, baseline, reframe, path, 1,
                                               args.baseline_reps, cpus)
            stream = size * used
            yield {
                "setup": setup, "shape": shape, "bytes": size, "copies": used,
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
    finally:
        if timed_path != path:
            os.remove(timed_path)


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
    parser.add_argument("--presized", action="store_true",
                        help="also time, among the growth alternatives, pipes made beforehand "
                        "as older growths made them")
    parser.add_argument("--variant", action="append", default=[], metavar="NAME=PATH",
                        type=lambda text: tuple(text.split("=", 1)),
                        help="another build of reframe, timed among the growth alternatives "
                        "with its own growth; may be repeated")
    parser.add_argument("--setup", action="append", metavar="SETUP",
                        choices=[name for name, _, _, _ in SETUPS],
                        help="run this set-up alone: "
                        + ", ".join(f"'{name}' ({label})" for name, label, _, _ in SETUPS)
                        + "; may be repeated")
    parser.add_argument("--shapes", type=shape_names, default=["all", "pinned"],
                        metavar="all,pinned",
                        help="machine shapes: 'all' (every CPU the run was given), 'pinned' "
                        f"(every process on CPUs {cpu_list(PINNED_CPUS)}); default all,pinned")
    parser.add_argument("--busy", action="store_true",
                        help="write the published table and plot even from a busy machine")
    args = parser.parse_args()
    for variant in args.variant:
        if len(variant) != 2 or not os.access(variant[1], os.X_OK):
            sys.exit(f"run_bench: --variant {'='.join(variant)}: not NAME=PATH of a program")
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
    shapes = make_shapes(args.shapes, args.quick)
    if not shapes:
        sys.exit("run_bench: no machine shape left to run")

    work = tempfile.mkdtemp(prefix="reframe-bench-")
    args.machine = machine(work)
    args.shape_rows = shapes
    print(f"{args.machine}; workloads of {args.mib} MiB; shapes: "
          + ", ".join(label for _, label, _ in shapes), flush=True)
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
            for setup, _, runner, _ in SETUPS:
                if (args.setup and setup not in args.setup) or (
                        args.growths_only and setup not in GROWTH_SETUPS):
                    continue
                for row in measure(setup, runner, tools, path, size, shapes, args):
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
    if args.growths_only or not rows:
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


HEADER = ("| workload | set-up | shape | stream | reframe s | cat s "
          "| reframe time / cat: median (min–max) | reframe CPU s | cat CPU s "
          "| baseline time / reframe: median (min–max) "
          "| reframe MB/s | cat MB/s | baseline MB/s | reframe max RSS |\n"
          "|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")


def format_row(r):
    mid, low, high = r["vs_cat"]
    bmid, blow, bhigh = r["vs_base"]
    stream = r["bytes"] * r["copies"]
    stream = f"{stream / 2**30:.2f} GiB" if stream >= 2**30 else f"{stream / 2**20:.0f} MiB"
    plural = "" if r["copies"] == 1 else "s"
    how = f"{r['copies']} cop{'ies' if plural else 'y'} in one file" if reads_file(r["setup"]) \
        else f"{r['copies']} pass{'es' if plural else ''}"
    return (f"| {r['workload']} | {LABELS[r['setup']]} | {r['shape']} | {stream}: {how} "
            f"| {r['wall']['reframe']:.3f} | {r['wall']['cat']:.3f} "
            f"| **{mid:.2f}x** ({low:.2f}–{high:.2f}) "
            f"| {r['cpu']['reframe']:.3f} | {r['cpu']['cat']:.3f} "
            f"| {bmid:.1f}x ({blow:.1f}–{bhigh:.1f}) "
            f"| {r['mbs']['reframe']:.0f} | {r['mbs']['cat']:.0f} | {r['mbs']['baseline']:.0f} "
            f"| {r['rss'] / 1024:.1f} MiB |")


GROWTH_HEADER = ("| workload | set-up | shape | reframe's pipes | time, s "
                 "| time / as built: median (min–max) |\n|---|---|---|---|---:|---:|")


def format_growth(row, growth):
    name, wall, (mid, low, high) = growth
    return (f"| {row['workload']} | {LABELS[row['setup']]} | {row['shape']} | {name} "
            f"| {wall:.3f} | **{mid:.2f}x** ({low:.2f}–{high:.2f}) |")


def print_row(r):
    if not getattr(print_row, "started", False):
        print(HEADER, flush=True)
        print_row.started = True
    print(format_row(r), flush=True)


def shapes_text(args):
    """What the shapes of this run were, for the page."""
    shapes = args.shape_rows
    text = ("Two machine shapes (`--shapes`): **all**, every process free to run on every CPU "
            "the run was given, and **pinned**, every process of the set-up (X and the cats "
            f"around it) held to CPUs {cpu_list(PINNED_CPUS)}, as on a machine of two CPUs. "
            "Both time the same stream, found in the first shape of the run. ")
    given = os.sched_getaffinity(0)
    if [name for name, _, _ in shapes] != ["all", "pinned"]:
        text += ("This run timed " + " and ".join(f"the {name} shape" for name, _, _ in shapes)
                 + " only. ")
    if any(name == "all" for name, _, _ in shapes) and len(given) != os.cpu_count():
        text += (f"It was started on {len(given)} of the machine's {os.cpu_count()} CPUs "
                 f"({cpu_list(given)}), and all is those. ")
    if os.cpu_count() <= len(PINNED_CPUS):
        text += (f"This machine has only {os.cpu_count()} CPUs, so the two shapes are the same "
                 "machine shape: both ran anyway, and their rows differ by noise alone. ")
    return text


def write_docs(rows, run, args):
    os.makedirs(args.docs, exist_ok=True)
    label = "quick" if args.quick else "full"
    md = os.path.join(args.docs, "benchmarks.md" if not args.quick else "benchmarks-quick.md")
    shortest = min(r["shortest_cat"] for r in rows)
    with open(md, "w") as f:
        f.write(f"# Throughput ({label} run)\n\n")
        command = " ".join(shlex.quote(word) for word in ["bench/run_bench.py"] + sys.argv[1:])
        f.write(f"Command: `{command}`.\n\n")
        f.write(f"Machine: {args.machine}. Workloads of {args.mib} MiB (`--mib {args.mib}`). "
                f"Load average (1 min) {run['load_before']:.2f} before "
                f"the run, {run['load_after']:.2f} after (the run's own pipelines included); "
                f"other processes kept {run['others']:.2f} cores busy on average during it; "
                f"the run took {run['minutes']:.1f} minutes.\n\n")
        least = (f"was to last at least {args.min_seconds:g} s" if args.min_seconds > 0
                 else "lasts as long as it does, no minimum asked")
        f.write("Five set-ups, X being reframe or cat: **file → /dev/null** "
                "(`X < FILE > /dev/null`); **file → file** (`X < FILE > OUT`); **file into a "
                "pipe** (`X < FILE | cat > /dev/null`); **middle of a pipeline** "
                "(`cat FILE... | X | cat > /dev/null`); **pipe → file** "
                "(`cat FILE... | X > OUT`). OUT is a new file in the workloads' directory, the "
                "one of the last run removed before each run, and stays under the size at "
                "which the kernel starts writing dirty pages back, so that both file → file and "
                "pipe → file time the page cache rather than the disk. "
                f"Each workload is passed several times over so that every run of cat {least} "
                f"(the shortest took {shortest:.2f} s): where X reads a file, FILE is a file of "
                "that many copies; where it reads a pipe, the first cat reads the workload that "
                "many times.\n\n")
        f.write(shapes_text(args).strip() + "\n\n")
        f.write(f"{args.reps} pairs of "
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
        extra = ""
        if args.presized:
            extra += ("; pipes made beforehand at the size an older growth gave them, with "
                      "reframe's own growth refused")
        if args.variant:
            extra += "; " + ", ".join(f"`{name}`" for name, _ in args.variant) + \
                " (another build, with its own growth)"
        f.write("\n## Pipe growth\n\n"
                "The three set-ups with pipes again, in each shape, with reframe as built (it "
                "grows its pipes: 512 KiB for an output pipe alone, 256 KiB each for pipes on "
                "both sides, 256 KiB for an input pipe alone); with its growth refused (a "
                "seccomp filter on F_SETPIPE_SZ), so that it keeps the default 64 KiB pipes "
                f"and writes them in units{extra}; and cat in reframe's place, with default "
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
        f.write("# workload  reframe_MBps  cat_MBps  baseline_MBps; a block per shape\n")
        for n, (_, shape, _) in enumerate(args.shape_rows):
            f.write(("\n\n" if n else "") + f"# shape: {shape}\n")
            for r in rows:
                if r["shape"] == shape:
                    f.write(f"\"{r['workload']} ({LABELS[r['setup']]})\" "
                            f"{r['mbs']['reframe']:.1f} {r['mbs']['cat']:.1f} "
                            f"{r['mbs']['baseline']:.1f}\n")
    plot(data, os.path.join(args.docs, stem + ".png"), args)


def plot(data, png, args):
    if shutil.which("gnuplot") is None:
        print("gnuplot not found; no plot written")
        return
    # The shapes are the data file's blocks, each named by a comment.
    with open(data) as f:
        shapes = [line.split(":", 1)[1].strip() for line in f if line.startswith("# shape:")]
    shapes = shapes or ["all"]
    model = cpu_model()
    panels = "".join(f"""
set title '{shape}'
plot '{data}' index {n} using 2:xtic(1) title 'reframe' lc rgb '#1f77b4', \\
     '' index {n} using 3 title 'cat (copies the bytes unchanged)' lc rgb '#7f7f7f', \\
     '' index {n} using 4 title 'stdio baseline' lc rgb '#ff7f0e'
""" for n, shape in enumerate(shapes))
    script = f"""
set terminal pngcairo size 1400,{140 + 620 * len(shapes)} font 'sans,11'
set output '{png}'
set multiplot layout {len(shapes)},1 title 'Throughput by workload and set-up on {model}, {os.cpu_count()} CPUs (medians of {args.reps} runs, each of cat at least {args.min_seconds:g} s; higher is better)'
set ylabel 'MB/s of input (log scale)'
set logscale y
set yrange [10:30000]
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set grid ytics
set key top center horizontal
set xtics rotate by -30 font ',9'
set bmargin 10
set rmargin 10
{panels}
unset multiplot
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
    print(f"wrote {png}")


if __name__ == "__main__":
    main()
