#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# stage: static analysis: clang-tidy and cppcheck, warnings as errors
# minutes: 1
# root: no
# alone: no
# where: tarball
# after: tests
# packages: git clang-tidy cppcheck
# commands: git clang-tidy cppcheck
#
# clang-tidy reads build/'s compilation database; .clang-tidy gives the
# checks and why some are left out.
# shellcheck source=.ci/lib.sh
source "$CI_CHECKOUT/.ci/lib.sh"

# The Windows layer is not in this build; it is compiled with warnings as
# errors in the windows stage.
mapfile -t sources < <(git -C "$CI_CHECKOUT" ls-files '*.cc' | grep -v '_windows\.cc$')
clang-tidy -p build --quiet "${sources[@]}"
cppcheck --enable=warning,performance,portability,style --inline-suppr --error-exitcode=1 \
  --std=c++20 -q -I . --suppress=missingIncludeSystem --suppress=useStlAlgorithm \
  "-DTEST(a,b)=void a##_##b()" "-DTEST_F(a,b)=void a##_##b()" "-DTEST_P(a,b)=void a##_##b()" \
  "-DBENCHMARK(x)=" "-DBENCHMARK_MAIN()=" reframe app bench tests
echo "clang-tidy and cppcheck: nothing found"
