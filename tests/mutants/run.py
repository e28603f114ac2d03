#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs the kept mutants: each must make the tests it names fail.

Each tests/mutants/*.mutant file holds one mutant: the file it changes, the
exact original text (which must occur exactly once in that file), the text
that replaces it, and the tests that must fail with it (`test: TARGET
GTEST_FILTER`, one a line; every one must fail). A mutant marked
`compile-only: COMPILER` is for another platform: here its file is only
compiled, with that compiler, original and mutant alike. A compiler for this
machine (the same CPU and system, whatever the vendor), or a file this
machine's build compiles (a source, or a header one of them includes), is
refused there: such a mutant's tests run here, so they must kill it.

A mutant is killed only by its tests' own failures. A test that fails at its
own time limit (the process harness says "reframe_test: time limit" in its
log) kills only a mutant marked `ends: yes`, whose broken promise is that the
program ends, or `live: yes`, whose broken promise is that output comes out
while the input pauses (not held until more comes); a slow program is not a
wrong one. The runner's own limit
(--timeout) kills nothing: a test still running then is a survivor.

The tree is copied once and built once; then, for each mutant, the copy is
changed, only the named test targets are rebuilt, the named tests run with a
time limit, and the change is undone. First, every named test must pass on
the unchanged copy and run at least one test without skipping. The run fails,
naming them, if a mutant survives, no longer applies (its original text is
not found exactly once), does not compile, or names a test that cannot kill.

A mutant marked `refused: TEXT` is one the runner must refuse: it passes only
when it is not killed and its verdicts contain TEXT (each TEXT, where there
are several `refused:` lines). tests/mutants/refused/
holds such mutants, one for each way around the rules above; CI runs them
(--table tests/mutants/refused) to show that each fails.

    tests/mutants/run.py [--work DIR] [--table DIR] [--timeout SECONDS] [NAME...]
"""

import argparse
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
TABLE = Path(__file__).resolve().parent
# What the process harness prints when a run outlives its time limit.
TIME_LIMIT_MARK = re.compile(r"^reframe_test: time limit: ", re.M)


@dataclass
class Test:
    target: str
    gtest_filter: str

    def __str__(self):
        return f"{self.target} --gtest_filter={self.gtest_filter}"


@dataclass
class Mutant:
    name: str
    file: str
    original: str
    mutant: str
    tests: list = field(default_factory=list)
    compile_only: str = ""
    promise: str = ""
    ends: bool = False
    live: bool = False
    refused: list = field(default_factory=list)


def parse(path):
    """Reads one .mutant file; raises ValueError on a malformed one."""
    fields = {"test": [], "refused": []}
    promise = []
    blocks = {}
    block = None
    for line in path.read_text().splitlines(keepends=True):
        if line.startswith("@@ "):
            block = line[3:].strip()
            if block == "end":
                block = None
            elif block in blocks or block not in ("original", "mutant"):
                raise ValueError(f"unexpected '{line.strip()}'")
            else:
                blocks[block] = ""
            continue
        if block is not None:
            blocks[block] += line
            continue
        text = line.strip()
        if not text:
            continue
        if text.startswith("#"):
            if "SPDX-License-Identifier" not in text and not fields.get("file"):
                promise.append(text.lstrip("# "))
            continue
        key, _, value = text.partition(":")
        value = value.strip()
        if key == "test":
            target, _, gtest_filter = value.partition(" ")
            if not target or not gtest_filter.strip():
                raise ValueError(f"a test line needs a target and a gtest filter: '{text}'")
            fields["test"].append(Test(target, gtest_filter.strip()))
        elif key == "refused":
            fields[key].append(value)
        elif key in ("file", "compile-only"):
            fields[key] = value
        elif key in ("ends", "live"):
            if value != "yes":
                raise ValueError(f"'{key}:' takes only 'yes': '{text}'")
            fields[key] = True
        else:
            raise ValueError(f"unknown line '{text}'")
    if "original" not in blocks or "mutant" not in blocks or block is not None:
        raise ValueError("needs an '@@ original' and an '@@ mutant' block, closed by '@@ end'")
    if not fields.get("file") or not fields["test"]:
        raise ValueError("needs a 'file:' line and at least one 'test:' line")
    if blocks["original"] == blocks["mutant"]:
        raise ValueError("the mutant text is the original text")
    return Mutant(path.stem, fields["file"], blocks["original"], blocks["mutant"], fields["test"],
                  fields.get("compile-only", ""), " ".join(promise), fields.get("ends", False),
                  fields.get("live", False),
                  fields["refused"])


def run(command, log, timeout=None, cwd=None, env=None):
    """Runs `command` with its output in `log`; returns (status, seconds).
    The status is None when the time limit passed."""
    start = time.monotonic()
    with open(log, "w") as out:
        try:
            status = subprocess.run(command, stdout=out, stderr=subprocess.STDOUT, cwd=cwd,
                                    env=env, timeout=timeout, check=False).returncode
        except subprocess.TimeoutExpired:
            status = None
    return status, time.monotonic() - start


def write(path, text):
    """Writes `text` and moves the file's time forward, so that a rebuild
    within the same tick still sees the change."""
    before = path.stat().st_mtime_ns
    path.write_text(text)
    now = max(time.time_ns(), before + 1_000_000)
    os.utime(path, ns=(now, now))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--work", help="directory for the copy and its build (default: a new "
                        "temporary one, removed at the end when every mutant was killed)")
    parser.add_argument("--timeout", type=float, default=180,
                        help="seconds each named test run may take (default 180); a test "
                        "still running then does not kill its mutant")
    parser.add_argument("--table", default=str(TABLE),
                        help="directory of .mutant files (default: the kept table)")
    parser.add_argument("--jobs", default="2", help="build jobs (default 2)")
    parser.add_argument("names", nargs="*", help="run only these mutants (file names without "
                        ".mutant)")
    args = parser.parse_args()
    started = time.monotonic()

    problems = []  # (mutant, what is wrong), reported at the end
    mutants = []
    for path in sorted(Path(args.table).glob("*.mutant")):
        if args.names and path.stem not in args.names:
            continue
        try:
            mutants.append(parse(path))
        except ValueError as error:
            problems.append((path.stem, f"malformed: {error}"))
    unknown = set(args.names) - {m.name for m in mutants} - {p[0] for p in problems}
    for name in sorted(unknown):
        problems.append((name, "no such mutant in the table"))

    work = Path(args.work) if args.work else Path(tempfile.mkdtemp(prefix="reframe-mutants-"))
    tree = work / "tree"
    build = work / "build"
    logs = work / "logs"
    logs.mkdir(parents=True, exist_ok=True)
    print(f"mutants: {len(mutants)}; copy, build and logs in {work}", flush=True)

    # One copy of the sources, without build trees or version control. A
    # file whose bytes differ from the source's (or that a run stopped
    # half-way left mutated) is written anew, with a new time, so that the
    # build kept from an earlier run in the same directory rebuilds what it
    # must, and only that; files the source no longer has are removed.
    sync_tree(SOURCE, tree)
    # Each mutant must apply: its original text exactly once in its file.
    applicable = []
    for m in mutants:
        path = tree / m.file
        if not path.is_file():
            problems.append((m.name, f"no longer applies: {m.file} does not exist"))
            continue
        count = path.read_text().count(m.original)
        if count != 1:
            problems.append((m.name, f"no longer applies: its original text occurs {count} times "
                             f"in {m.file}, not once"))
            continue
        applicable.append(m)

    native = [m for m in applicable if not m.compile_only]
    cross = [m for m in applicable if m.compile_only]
    targets = sorted({t.target for m in native for t in m.tests})
    # Warnings stay warnings: a mutant may well make one.
    configure = ["cmake", "-S", str(tree), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                 "-DREFRAME_WERROR=OFF", "-DREFRAME_BUILD_BENCH=OFF",
                 "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"]
    env = dict(os.environ, CI=os.environ.get("CI", "true"))
    if native or cross:
        status, _ = run(configure, logs / "configure.log")
        if status != 0:
            print((logs / "configure.log").read_text())
            sys.exit("the copy does not configure")
    if native:
        status, seconds = run(["cmake", "--build", str(build), "-j", args.jobs, "--target",
                               *targets], logs / "build.log")
        if status != 0:
            print((logs / "build.log").read_text())
            sys.exit("the copy does not build")
        print(f"built {' '.join(targets)} in {seconds:.0f} s", flush=True)

    def binary(target):
        return build / "tests" / target

    def run_test(test, log):
        return run([str(binary(test.target)), f"--gtest_filter={test.gtest_filter}"], log,
                   timeout=args.timeout, cwd=build / "tests", env=env)

    # Every named test passes without a mutant, runs at least one test, and
    # skips none: a test that cannot run here cannot kill anything.
    usable = {}
    for test in sorted({str(t): t for m in native for t in m.tests}.values(), key=str):
        log = logs / ("baseline-" + re.sub(r"[^A-Za-z0-9_.-]", "_", str(test)) + ".log")
        status, seconds = run_test(test, log)
        output = log.read_text(errors="replace")
        ran = re.search(r"^\[==========\] (\d+) tests? from", output, re.M)
        if status != 0:
            why = "timed out" if status is None else f"failed (status {status})"
            usable[str(test)] = f"{why} without any mutant; see {log}"
        elif not ran or ran.group(1) == "0":
            usable[str(test)] = "its filter matches no test"
        elif re.search(r"^\[  SKIPPED \]", output, re.M):
            usable[str(test)] = f"skipped here, so it cannot kill; see {log}"
        else:
            usable[str(test)] = ""
        print(f"  without mutants, {seconds:5.1f} s: {test}"
              f"{': ' + usable[str(test)] if usable[str(test)] else ''}", flush=True)

    # A compile-only mutant is for another platform, compiled with that
    # platform's compiler; one that this machine's build compiles, or whose
    # compiler builds for this machine, could run its tests here instead.
    native_target = target_of(cmake_compiler(build))
    compiled_here = compiled_files(build, logs) if cross else set()
    for m in cross:
        if target_of(m.compile_only) == native_target:
            problems.append((m.name, f"refused: compile-only names {m.compile_only}, a compiler "
                             f"for this machine ({'-'.join(native_target)}): its tests run here"))
        if (tree / m.file).resolve() in compiled_here:
            problems.append((m.name, f"refused: compile-only, but this machine's build compiles "
                             f"{m.file}: its tests run here"))
    refused_names = {name for name, _ in problems}
    applicable = [m for m in applicable if m.name not in refused_names]

    results = []  # (mutant, verdict, seconds)
    for m in applicable:
        mutant_start = time.monotonic()
        path = tree / m.file
        original_text = path.read_text()
        write(path, original_text.replace(m.original, m.mutant, 1))
        try:
            if m.compile_only:
                verdict = compile_only(m, tree, logs)
            else:
                verdict = run_mutant(m, build, logs, args, usable, run_test)
        finally:
            write(path, original_text)
        seconds = time.monotonic() - mutant_start
        results.append((m, verdict, seconds))
        print(f"{m.name}: {verdict} ({seconds:.0f} s)", flush=True)
        if not verdict.startswith("killed") and not verdict.startswith("compile-checked"):
            problems.append((m.name, verdict))

    print()
    print("mutant table:")
    for m, verdict, seconds in results:
        print(f"  {m.name} ({m.file}): {verdict}, {seconds:.0f} s")
    print(f"whole run: {time.monotonic() - started:.0f} s")
    # A mutant the runner must refuse passes when it is refused for its
    # reason, and fails the run otherwise.
    expected = {m.name: m.refused for m in mutants if m.refused}
    if expected:
        verdicts = {name: [what for n, what in problems if n == name] for name in expected}
        verdicts.update({m.name: [verdict] for m, verdict, _ in results
                         if m.name in expected and (verdict.startswith("killed") or
                                                     verdict.startswith("compile-checked"))})
        problems = [(n, what) for n, what in problems if n not in expected]
        print()
        for name, reason in sorted(expected.items()):
            found = verdicts.get(name, [])
            missing = [r for r in reason if not any(r in what and not what.startswith("killed")
                                                    for what in found)]
            if missing:
                problems.append((name, f"should be refused ({'; '.join(missing)}), but: "
                                 f"{'; '.join(found) or 'no verdict'}"))
            else:
                print(f"refused, as it must be: {name}: {'; '.join(reason)}")
    if problems:
        print()
        for name, what in problems:
            print(f"MUTANT TABLE FAILURE: {name}: {what}")
        print(f"logs kept in {logs}")
        sys.exit(1)
    if not args.work:
        shutil.rmtree(work)


def run_mutant(m, build, logs, args, usable, run_test):
    """Rebuilds the mutant's targets and runs its tests; returns the verdict."""
    targets = sorted({t.target for t in m.tests})
    log = logs / f"{m.name}-build.log"
    status, _ = run(["cmake", "--build", str(build), "-j", args.jobs, "--target", *targets], log)
    if status != 0:
        return f"does not compile (a table error); see {log}"
    verdicts = []
    survivors = []
    for i, test in enumerate(m.tests):
        if usable[str(test)]:
            survivors.append(f"{test} cannot kill: {usable[str(test)]}")
            continue
        log = logs / f"{m.name}-test{i}.log"
        status, _ = run_test(test, log)
        output = log.read_text(errors="replace")
        failed = sorted(set(re.findall(r"^\[  FAILED  \] ([\w/.]+)(?: \(|,|$)", output, re.M)))
        if status is None:
            survivors.append(f"{test} was still running at the runner's limit of "
                             f"{args.timeout:.0f} s, which kills nothing; see {log}")
        elif status < 0:
            verdicts.append(f"{test.gtest_filter}: the test crashed (signal {-status})")
        elif status != 0 and failed and TIME_LIMIT_MARK.search(output):
            if m.ends or m.live:
                what = "the program not ending" if m.ends else "output held while input paused"
                verdicts.append(f"{test.gtest_filter}: failed at its own time limit, {what} "
                                f"({', '.join(failed)})")
            else:
                survivors.append(f"{test} failed only at its own time limit, and this mutant's "
                                 f"promise is neither that the program ends nor that output "
                                 f"comes while input pauses (no 'ends: yes' or 'live: yes'): a "
                                 f"slow program is not a wrong one; see {log}")
        elif status != 0 and failed:
            verdicts.append(f"{test.gtest_filter}: failed ({', '.join(failed)})")
        elif status != 0:
            survivors.append(f"{test} ended with status {status} but no test failed; see {log}")
        else:
            survivors.append(f"{test} passed")
    if survivors:
        return "SURVIVED: " + "; ".join(survivors)
    return "killed: " + "; ".join(verdicts)


def compile_only(m, tree, logs):
    """Compiles the mutant's file with its platform's compiler."""
    compiler = shutil.which(m.compile_only)
    if compiler is None:
        return f"cannot be compiled here: {m.compile_only} is not installed"
    log = logs / f"{m.name}-compile.log"
    status, _ = run([compiler, "-std=c++20", "-Wall", "-Wextra", "-Wpedantic", "-Wconversion",
                     "-Wshadow", "-I", str(tree), "-c", str(tree / m.file), "-o", os.devnull],
                    log)
    if status != 0:
        return f"does not compile (a table error); see {log}"
    tests = ", ".join(str(t) for t in m.tests)
    return f"compile-checked only (its test runs on that platform alone: {tests})"


def sync_tree(source, tree):
    """Makes `tree` a copy of `source` without build trees, out/ or .git,
    rewriting only the files whose bytes differ."""
    def skipped(directory, name):
        return Path(directory) == source and (name.startswith("build") or
                                               name in (".git", "out"))
    wanted = set()
    for directory, dirs, files in os.walk(source):
        dirs[:] = [d for d in dirs if not skipped(directory, d)]
        for name in files:
            if skipped(directory, name):
                continue
            src = Path(directory) / name
            rel = src.relative_to(source)
            wanted.add(rel)
            dst = tree / rel
            if src.is_symlink():
                if dst.is_symlink() and os.readlink(dst) == os.readlink(src):
                    continue
                dst.parent.mkdir(parents=True, exist_ok=True)
                if dst.exists() or dst.is_symlink():
                    dst.unlink()
                os.symlink(os.readlink(src), dst)
                continue
            data = src.read_bytes()
            if dst.is_file() and not dst.is_symlink() and dst.read_bytes() == data:
                continue
            dst.parent.mkdir(parents=True, exist_ok=True)
            if dst.exists() or dst.is_symlink():
                dst.unlink()
            shutil.copyfile(src, dst)
            shutil.copymode(src, dst)
    if tree.exists():
        for directory, _, files in os.walk(tree):
            for name in files:
                path = Path(directory) / name
                if path.relative_to(tree) not in wanted:
                    path.unlink()


def cmake_compiler(build):
    """The C++ compiler of the configured build, or c++."""
    cache = build / "CMakeCache.txt"
    if cache.is_file():
        found = re.search(r"^CMAKE_CXX_COMPILER:\w+=(.+)$", cache.read_text(), re.M)
        if found:
            return found.group(1).strip()
    return "c++"


def target_of(compiler):
    """The machine `compiler` builds for, as the CPU and the system of the
    target -dumpmachine names, without vendor or environment
    (x86_64-pc-linux-gnu and x86_64-linux-gnu are one machine); its name
    where it cannot tell."""
    path = shutil.which(compiler)
    if path is None:
        return ("unknown", f"{compiler} is not installed")
    done = subprocess.run([path, "-dumpmachine"], capture_output=True, text=True, check=False)
    if done.returncode != 0 or not done.stdout.strip():
        return ("unknown", compiler)
    cpu, *rest = done.stdout.strip().split("-")
    # cpu-vendor-system[-environment] or cpu-system[-environment]: the
    # second part is the system where the third is only an environment.
    if len(rest) >= 3 or (len(rest) == 2 and not re.match(ENVIRONMENT, rest[1])):
        rest = rest[1:]
    return (cpu, rest[0] if rest else "")


# The environment part of a target (x86_64-linux-gnu's "gnu").
ENVIRONMENT = r"(gnu|musl|uclibc|android|eabi|msvc|elf|code16|itanium|cygnus|macabi)"


def compiled_files(build, logs):
    """Every file this machine's build compiles: each source in its
    compilation database and each file one of them includes, as the
    dependency (.d) file of its object lists it; for an object not built
    yet, the build's own compile command is asked for them."""
    commands = build / "compile_commands.json"
    if not commands.is_file():
        return set()
    files = set()
    for c in json.loads(commands.read_text()):
        directory = Path(c["directory"])
        files.add((directory / c["file"]).resolve())
        argv = shlex.split(c["command"]) if "command" in c else list(c["arguments"])
        output = c.get("output") or argv[argv.index("-o") + 1]
        depfile = directory / (output + ".d")
        if not depfile.is_file():
            depfile = logs / "dependencies.d"
            kept = []
            skip = False
            for arg in argv:
                if skip:
                    skip = False
                elif arg in ("-o", "-MF", "-MT", "-MQ"):
                    skip = True
                elif arg not in ("-c", "-MD", "-MMD"):
                    kept.append(arg)
            done = subprocess.run(kept + ["-M", "-MF", str(depfile), "-o", os.devnull],
                                  cwd=directory, capture_output=True, check=False)
            if done.returncode != 0:
                sys.exit(f"the dependencies of {c['file']} cannot be listed: "
                         f"{done.stderr.decode(errors='replace')}")
        text = depfile.read_text(errors="replace").replace("\\\n", " ")
        for token in text.split():
            if not token.endswith(":"):
                files.add((directory / token).resolve())
    return files


if __name__ == "__main__":
    main()
