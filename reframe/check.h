// SPDX-License-Identifier: MIT
// Invariants checked in every build. A broken one means a fault in this
// library or in how it is called, never bad input; going on could write wrong
// bytes, so the process stops at once with the reason.
#ifndef REFRAME_CHECK_H_
#define REFRAME_CHECK_H_

namespace reframe {

// Prints "reframe: internal error: <what>" to standard error and aborts.
[[noreturn]] void CheckFailed(const char* what);

inline void Check(bool holds, const char* what) {
  if (!holds) [[unlikely]] {
    CheckFailed(what);
  }
}

}  // namespace reframe

#endif  // REFRAME_CHECK_H_
