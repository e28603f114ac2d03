// SPDX-License-Identifier: MIT
// Record staging: output records of small payloads, built in a staging
// buffer from complete input records parsed in place.
#ifndef REFRAME_RECORD_STAGE_H_
#define REFRAME_RECORD_STAGE_H_

#include <cstddef>
#include <cstdint>

#include "reframe/record_format.h"
#include "reframe/run_copy.h"

namespace reframe {

// Payloads under this size are staged; larger ones are written from the
// input buffer, with only their prefix staged.
inline constexpr std::size_t kCopyLimit = 512;
// Staged payloads are copied in whole blocks of up to this size, so copies may
// read and write up to this much past a record: both buffers carry that slack.
inline constexpr std::size_t kCopyBlock = 64;
// The most a staged record may occupy past the staging bound, block overrun
// included.
inline constexpr std::size_t kMaxStagedRecord = kOutputPrefixSize + kCopyLimit + kCopyBlock;

static_assert(kMaxShortPayload < kCopyLimit, "runs of short payloads are staged records");
static_assert(kShortRunSpan <= kMinInputRecordSize + kCopyBlock,
              "a run copier reads kShortRunSpan bytes from the start of a complete record, so at "
              "most kCopyBlock past the input");
static_assert(kShortRunSpan <= kMaxStagedRecord,
              "a run copier writes kShortRunSpan bytes from an output record that starts below "
              "the bound, so within the stage's slack");
static_assert(kHeaderSize <= kCopyBlock,
              "the header read past the last complete record lies within the input's slack");

// Where staging stopped.
struct Staged {
  const std::uint8_t* input_next;  // the first input byte not staged
  std::uint8_t* output_end;        // one past the last staged output byte
};

// Stages the output records of the complete input records from `p` on, while
// their payloads are under kCopyLimit, into `dst`. The input ends at `limit`.
//
// The first record at `p` is complete with a payload under kCopyLimit, and
// `dst` is below `bound`. Every record staged starts below `bound`; staging
// stops at the first record that would start at or past it, or is incomplete,
// or has a larger payload.
//
// Bytes it may touch besides the input and the output records:
// - it reads the kHeaderSize bytes from `limit` on, which must hold defined
//   values (what they say does not change the result: no record fits there);
// - block copies read up to kCopyBlock bytes from `limit` on, which must be
//   readable, and write up to kMaxStagedRecord bytes from `bound` on.
// Runs of records of up to kMaxShortPayload payload bytes are copied with
// `copier`, which must be one that CanRun().
Staged StageSmall(const std::uint8_t* p, const std::uint8_t* limit, std::uint8_t* dst,
                  const std::uint8_t* bound, RunCopier copier);

// The records that a StageSmall from `from` into `from_dst` staged, ending at
// `to`. Every output record is one byte longer than its input record, so the
// bytes staged less the bytes consumed count them, with no counter in the
// staging loop.
inline std::uint64_t StagedRecords(const std::uint8_t* from, const std::uint8_t* from_dst,
                                   const Staged& to) {
  return static_cast<std::uint64_t>((to.output_end - from_dst) - (to.input_next - from));
}

}  // namespace reframe

#endif  // REFRAME_RECORD_STAGE_H_
