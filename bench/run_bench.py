#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Times reframe against cat and the stdio baseline, side by side.

Generates deterministic workloads, runs the three programs alternately over
several repetitions in two set-ups (file to /dev/null, and a pipeline
cat | X | cat), and reports median throughput, ratios and peak memory. Writes
the table to docs/benchmarks.md and a plot to docs/throughput.png.

  bench/run_bench.py [--quick] [--build DIR] [--mib N] [--reps N] [--plot-only]
"""

import argparse
import os
import platform
import shlex
import shutil
import statistics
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


def wait_timed(proc):
    """Waits for proc; returns (exit code, CPU seconds: user + system)."""
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, usage.ru_utime + usage.ru_stime


def run_file(argv, path):
    """Runs argv with the file as stdin and /dev/null as stdout. Returns
    (wall seconds, the program's CPU seconds)."""
    with open(path, "rb") as src, open(os.devnull, "wb") as sink:
        start = time.perf_counter()
        status, cpu = wait_timed(subprocess.Popen(argv, stdin=src, stdout=sink))
        elapsed = time.perf_counter() - start
    if status != 0:
        sys.exit(f"run_bench: {argv[0]} failed with status {status}")
    return elapsed, cpu


def peak_rss_kib(argv, path, setup):
    """Peak resident memory of argv over the file, in the given set-up, as GNU
    time reports it. (The rusage of a child of this script would count the
    script's own memory, which the child holds between fork and exec.)"""
    with tempfile.NamedTemporaryFile("r") as report:
        timed = ["/usr/bin/time", "-f", "%M", "-o", report.name] + argv
        if setup == "file":
            with open(path, "rb") as src, open(os.devnull, "wb") as sink:
                subprocess.run(timed, stdin=src, stdout=sink, check=True)
        else:
            command = " ".join(shlex.quote(word) for word in timed)
            subprocess.run(f"cat {shlex.quote(path)} | {command} | cat > /dev/null", shell=True,
                           check=True)
        return int(report.read().split()[-1])


def run_pipe(argv, path):
    """Runs cat FILE | argv | cat > /dev/null. Returns (wall seconds, the
    middle program's CPU seconds): what it burns, the other stages lose."""
    with open(os.devnull, "wb") as sink:
        start = time.perf_counter()
        head = subprocess.Popen(["cat", path], stdout=subprocess.PIPE)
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


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(here)
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(root, "build"))
    parser.add_argument("--mib", type=int, default=256, help="size of each workload")
    parser.add_argument("--reps", type=int, default=9)
    parser.add_argument("--docs", default=os.path.join(root, "docs"))
    parser.add_argument("--quick", action="store_true",
                        help="small workloads and few repetitions, to prove the command works")
    parser.add_argument("--plot-only", action="store_true",
                        help="redraw the plot from the data file of the last run")
    args = parser.parse_args()
    if args.quick:
        args.mib, args.reps = 4, 2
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
    programs = [("reframe", [tools["reframe"]]), ("cat", ["cat"]),
                ("baseline", [tools["baseline"]])]

    work = tempfile.mkdtemp(prefix="reframe-bench-")
    rows = []
    try:
        for name, lo, hi in WORKLOADS:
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
            for setup, runner in [("file", run_file), ("pipe", run_pipe)]:
                times = {p: [] for p, _ in programs}
                cpus = {p: [] for p, _ in programs}
                runner(["cat"], path)  # warm the page cache
                for rep in range(args.reps):
                    order = programs[rep % 3:] + programs[:rep % 3]
                    for prog, argv in order:
                        wall, cpu = runner(argv, path)
                        times[prog].append(wall)
                        cpus[prog].append(cpu)
                med = {p: statistics.median(t) for p, t in times.items()}
                cpu = {p: statistics.median(t) for p, t in cpus.items()}
                rows.append({
                    "workload": name, "setup": setup, "bytes": size,
                    "mbs": {p: size / med[p] / 1e6 for p in med},
                    "cpu_ms": {p: cpu[p] * 1e3 for p in cpu},
                    "vs_cat": med["reframe"] / med["cat"],
                    "vs_base": med["baseline"] / med["reframe"],
                    "rss": peak_rss_kib([tools["reframe"]], path, setup),
                })
                print_row(rows[-1])
    finally:
        shutil.rmtree(work)
    write_docs(rows, args)


HEADER = ("| workload | set-up | reframe MB/s | cat MB/s | baseline MB/s "
          "| reframe time / cat | baseline time / reframe "
          "| reframe CPU ms | cat CPU ms | reframe max RSS |\n"
          "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|")


def format_row(r):
    return (f"| {r['workload']} | {r['setup']} | {r['mbs']['reframe']:.0f} | {r['mbs']['cat']:.0f} "
            f"| {r['mbs']['baseline']:.0f} | {r['vs_cat']:.2f}x | {r['vs_base']:.1f}x "
            f"| {r['cpu_ms']['reframe']:.0f} | {r['cpu_ms']['cat']:.0f} "
            f"| {r['rss'] / 1024:.1f} MiB |")


def print_row(r):
    if not getattr(print_row, "started", False):
        print(HEADER, flush=True)
        print_row.started = True
    print(format_row(r), flush=True)


def write_docs(rows, args):
    os.makedirs(args.docs, exist_ok=True)
    label = "quick" if args.quick else "full"
    md = os.path.join(args.docs, "benchmarks.md" if not args.quick else "benchmarks-quick.md")
    with open(md, "w") as f:
        f.write(f"# Throughput ({label} run)\n\n")
        f.write(f"Machine: {machine()}.\n\n")
        f.write(f"Workloads of {args.mib} MiB each; medians of {args.reps} alternating runs. "
                "Time ratios: lower is better for `reframe time / cat`, higher for "
                "`baseline time / reframe`. CPU is user plus system time of the program "
                "itself (in the pipe set-up, of the middle stage only): what it burns, the "
                "other stages of a pipeline lose.\n\n")
        f.write(HEADER + "\n")
        for r in rows:
            f.write(format_row(r) + "\n")
        f.write("\n![throughput](throughput.png)\n" if not args.quick else "")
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
set terminal pngcairo size 1100,620 font 'sans,11'
set output '{png}'
set title 'Throughput by workload ({args.mib} MiB each, medians of {args.reps} runs; higher is better)'
set ylabel 'MB/s of input (log scale)'
set logscale y
set yrange [10:30000]
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set grid ytics
set key top center horizontal
set xtics rotate by -25
plot '{data}' using 2:xtic(1) title 'reframe' lc rgb '#1f77b4', \\
     '' using 3 title 'cat (the floor)' lc rgb '#7f7f7f', \\
     '' using 4 title 'stdio baseline' lc rgb '#ff7f0e'
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
    print(f"wrote {png}")


if __name__ == "__main__":
    main()
