// SPDX-License-Identifier: MIT
// Copies of runs of records whose payloads hold 1 to 8 bytes. Such an input
// record fits in 16 bytes, and one byte shuffle of those 16 bytes makes its
// output record; where the processor has no shuffle, a portable copy does the
// same work byte for byte.
#ifndef REFRAME_RUN_COPY_H_
#define REFRAME_RUN_COPY_H_

#include <cstddef>
#include <cstdint>

#include "reframe/record_format.h"

namespace reframe {

// The ways of copying a run, by the instructions they use.
enum class RunCopier {
  kPortable,  // plain C++, for every processor
  kSsse3,     // x86-64 with SSSE3, 16-byte shuffles
  kAvx2,      // x86-64 with AVX2, two records per 32-byte shuffle
  kNeon,      // AArch64, 16-byte table lookups
};

inline constexpr RunCopier kAllRunCopiers[] = {RunCopier::kPortable, RunCopier::kSsse3,
                                               RunCopier::kAvx2, RunCopier::kNeon};

// Payloads up to this size are copied by a run copier.
inline constexpr std::size_t kMaxShortPayload = 8;
// What a run copier reads from each input record's start and writes from
// each output record's start, whatever the record's size.
inline constexpr std::size_t kShortRunSpan = 16;
static_assert(kOutputPrefixSize + kMaxShortPayload <= kShortRunSpan,
              "one shuffle of kShortRunSpan bytes makes a whole output record of a short run");

// Whether this machine executes `copier`: the processor has its instructions
// and this build has its code.
bool CanRun(RunCopier copier);

// The fastest copier this machine executes, found once.
RunCopier BestRunCopier();

// Copies the output records of the run of input records from `p` on, each
// with a payload of 1 to kMaxShortPayload bytes, to consecutive output
// records from `dst` on: the records with the first record's length field,
// while each ends by `limit` and its output starts below `bound`. The first
// record is complete and `dst` below `bound`. Returns how many were copied:
// at least the first. `copier` must be one that CanRun(): one this build has
// no code for stops the process; one whose instructions the processor lacks
// would fault.
//
// Reads up to kShortRunSpan bytes from each input record's start and writes
// kShortRunSpan bytes from each output record's start, so both buffers need
// up to that much slack past the run.
std::size_t CopyShortRun(RunCopier copier, const std::uint8_t* p, const std::uint8_t* limit,
                         std::uint8_t* dst, const std::uint8_t* bound);

}  // namespace reframe

#endif  // REFRAME_RUN_COPY_H_
