#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# stage: kept mutants: each must make the tests it names fail
# minutes: 4
# root: no
# alone: yes
# where: tarball
# after:
# packages: cmake g++ make python3 libgtest-dev strace g++-mingw-w64-x86-64
# commands: python3 cmake make g++ strace x86_64-w64-mingw32-g++-posix
#
# tests/mutants/*.mutant, each applied in turn to one copy of the tree, built
# once; a mutant that survives, no longer applies or does not compile fails
# the stage, by name. The Windows ones are compiled with MinGW only. It runs
# alone: a test that fails at its own time limit kills only some mutants, and
# the load of other stages must not bring one there. Its build takes the
# machine's cores.
# shellcheck source=.ci/lib.sh
source "$CI_CHECKOUT/.ci/lib.sh"

python3 tests/mutants/run.py --work "$PWD/build-mutants" --jobs "$CI_JOBS"
