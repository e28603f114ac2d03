#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# stage: benchmarks, quick mode
# minutes: 0.2
# root: no
# alone: no
# where: tarball
# after: tests
# packages: python3 time gnuplot-nox libbenchmark-dev
# commands: python3 /usr/bin/time gnuplot
#
# The benchmarks of build/ run once each, briefly: they must run, and their
# tables and plot be written (to build/bench-quick); no figure is checked.
# shellcheck source=.ci/lib.sh
source "$CI_CHECKOUT/.ci/lib.sh"

python3 bench/run_bench.py --quick --docs build/bench-quick
./build/bench/core_bench --benchmark_min_time=0.01
