#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Line and branch coverage of reframe/ by the suite but the slow tests: builds
# with gcc's --coverage (-DREFRAME_COVERAGE=ON) in its own build directory,
# runs ctest -LE slow (every test must pass), and prints, for each file of
# reframe/, its lines and branches covered. Branches on lines that only throw
# and branches gcc marks unreachable are left out. docs/testing.md says which
# branches the suite cannot reach, and why. Needs gcovr (Debian: gcovr).
#   tests/coverage.sh [BUILD_DIR]        (default: build-coverage)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-coverage}

mkdir -p "$build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DREFRAME_COVERAGE=ON \
  -DREFRAME_BUILD_BENCH=OFF -DREFRAME_WERROR=ON >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j2 >"$build/build.log" 2>&1 || { cat "$build/build.log"; exit 1; }
# Counts from an earlier run would add to this one's.
find "$build" -name '*.gcda' -delete
ctest --test-dir "$build" --output-on-failure --no-tests=error -LE slow
summary="$build/coverage.json"
gcovr --root . --filter 'reframe/' --exclude-throw-branches --exclude-unreachable-branches \
  --json-summary "$summary" "$build" >/dev/null
python3 - "$summary" <<'EOF'
import json
import sys

files = json.load(open(sys.argv[1]))["files"]
print(f"{'file':32} {'lines':>15} {'branches':>15}")
def cell(covered, total):
    return f"{covered}/{total} {100 * covered / total:5.1f}%" if total else "-"
totals = [0, 0, 0, 0]
for f in sorted(files, key=lambda f: f["filename"]):
    print(f"{f['filename']:32} {cell(f['line_covered'], f['line_total']):>15} "
          f"{cell(f['branch_covered'], f['branch_total']):>15}")
    for i, key in enumerate(("line_covered", "line_total", "branch_covered", "branch_total")):
        totals[i] += f[key]
print(f"{'all of reframe/':32} {cell(totals[0], totals[1]):>15} {cell(totals[2], totals[3]):>15}")
EOF
echo "Each line and branch: gcovr --root . --filter reframe/ --exclude-throw-branches \\"
echo "  --exclude-unreachable-branches --html-details $build/coverage.html $build"
echo "Branches the suite cannot reach, and why: docs/testing.md, \"Coverage\"."
