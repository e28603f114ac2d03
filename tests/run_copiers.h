// SPDX-License-Identifier: MIT
// The run copiers as the tests go through them.
#ifndef REFRAME_TESTS_RUN_COPIERS_H_
#define REFRAME_TESTS_RUN_COPIERS_H_

#include <string>
#include <vector>

#include "reframe/run_copy.h"

namespace reframe_test {

// The copiers this machine executes: the portable one always.
inline std::vector<reframe::RunCopier> RunnableCopiers() {
  std::vector<reframe::RunCopier> copiers;
  for (const reframe::RunCopier copier : reframe::kAllRunCopiers) {
    if (reframe::CanRun(copier)) copiers.push_back(copier);
  }
  return copiers;
}

inline std::string CopierName(reframe::RunCopier copier) {
  switch (copier) {
    case reframe::RunCopier::kPortable:
      return "portable";
    case reframe::RunCopier::kSsse3:
      return "SSSE3";
    case reframe::RunCopier::kAvx2:
      return "AVX2";
    case reframe::RunCopier::kNeon:
      return "NEON";
  }
  return "unknown";
}

}  // namespace reframe_test

#endif  // REFRAME_TESTS_RUN_COPIERS_H_
