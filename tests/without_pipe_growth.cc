// SPDX-License-Identifier: MIT
// without_pipe_growth COMMAND [ARG...]: runs COMMAND with every request to
// grow a pipe refused, in it and in everything it starts, as a system refuses
// a user over the pipe-memory limit or under a low pipe-max-size. The test
// suite run under it shows that it passes, or skips saying why, wherever
// pipes cannot be grown, its own pipes included; nothing outside the command
// changes.
#include <unistd.h>

#include <cstdio>

#include "tests/pipe_staging.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    static_cast<void>(std::fputs("usage: without_pipe_growth COMMAND [ARG...]\n", stderr));
    return 2;
  }
  // cppcheck-suppress knownConditionTrueFalse ; constant in each build, not in all
  if (!reframe_test::CanFilterCalls() || !reframe_test::RefusePipeGrowth()) {
    static_cast<void>(
        std::fputs("without_pipe_growth: cannot install the filter on this build\n", stderr));
    return 125;
  }
  execvp(argv[1], argv + 1);
  std::perror("without_pipe_growth: exec");
  return 127;
}
