// SPDX-License-Identifier: MIT
#include "reframe/check.h"

#include <cstdio>
#include <cstdlib>

namespace reframe {

void CheckFailed(const char* what) {
  // Standard error is unbuffered; there is nothing to do if this fails too.
  static_cast<void>(std::fprintf(stderr, "reframe: internal error: %s\n", what));
  std::abort();
}

}  // namespace reframe
