// SPDX-License-Identifier: MIT
// reframe: re-frames the records on standard input onto standard output.
// Arguments and environment are not consulted.

#include <cstdio>

#include "reframe/platform_io.h"
#include "reframe/reframe_filter.h"
#include "reframe_version.h"  // IWYU pragma: keep

int main() {
  const reframe::FilterResult result = reframe::ReframeFilter();
  const char* what = nullptr;
  switch (result.status) {
    case reframe::FilterStatus::kOk:
      return 0;
    case reframe::FilterStatus::kReadError:
      what = "read error";
      break;
    case reframe::FilterStatus::kWriteError:
      what = "write error";
      break;
  }
  // If even this message cannot be written, the status still tells.
  static_cast<void>(
      std::fprintf(stderr, "reframe: %s: %s\n", what, reframe::ErrorText(result.error).c_str()));
  return 1;
}
