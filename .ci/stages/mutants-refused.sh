#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# stage: kept mutants: each way around the runner is refused
# minutes: 1.5
# root: no
# alone: yes
# where: tarball
# after:
# packages: cmake g++ make python3 libgtest-dev strace clang g++-mingw-w64-x86-64
# commands: python3 cmake make g++ c++ clang++ strace x86_64-w64-mingw32-g++-posix
#
# tests/mutants/refused/: a compile-only mutant with this machine's compiler,
# one of a file this machine builds, and one of a header the build includes,
# named with clang++ (another vendor's name for this machine's target); a
# program only slow, which the runner's own limit (here 30 s) would once have
# called killed; the same named with a test that fails at its own time
# limit, and with one that fails when a wait's own deadline passes, for a
# promise that is neither that the program ends nor that output comes while
# the input pauses. Each must be refused, with its reason; the stage fails
# otherwise. It runs alone, as the mutants stage does, and reuses that
# stage's build in build-mutants where both run (alone stages run in the
# order .ci/run lists them): about 85 s.
# shellcheck source=.ci/lib.sh
source "$CI_CHECKOUT/.ci/lib.sh"

python3 tests/mutants/run.py --work "$PWD/build-mutants" --table tests/mutants/refused --timeout 30 \
  --jobs "$CI_JOBS"
