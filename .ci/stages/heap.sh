#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# stage: heap use of the executable: 10 records against 1,000,000
# minutes: 0.1
# root: no
# alone: no
# where: tarball
# after: tests
# packages: valgrind
# commands: valgrind
#
# build/'s program under valgrind: as many allocations for either.
# shellcheck source=.ci/lib.sh
source "$CI_CHECKOUT/.ci/lib.sh"

./build/bench/make_workload 1 1 80 build/few.rec
./build/bench/make_workload 1 64 40000000 build/many.rec
few=$(valgrind --error-exitcode=9 ./build/reframe <build/few.rec 2>&1 >/dev/null | grep -o 'total heap usage: [0-9,]* allocs')
many=$(valgrind --error-exitcode=9 ./build/reframe <build/many.rec 2>&1 >/dev/null | grep -o 'total heap usage: [0-9,]* allocs')
echo "few: $few; many: $many"
[ -n "$few" ] && [ "$few" = "$many" ]
