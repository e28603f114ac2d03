// SPDX-License-Identifier: MIT
// The sizes the filter core is built around, and the core run with sizes of
// one's own. Internal: not installed.
//
// The program runs with kShippedLimits. Tests shrink them, so that what takes
// hundreds of kilobytes at those sizes (a partial record moved to the front of
// the input buffer, a move while output is held for a write unit, a full
// stage, a full piece table) happens in a stream of a few kilobytes.
#ifndef REFRAME_FILTER_CORE_H_
#define REFRAME_FILTER_CORE_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "reframe/input_window.h"
#include "reframe/output_batch.h"
#include "reframe/record_format.h"
#include "reframe/record_stage.h"
#include "reframe/reframe_filter.h"
#include "reframe/run_copy.h"
#include "reframe/stream.h"

namespace reframe {

struct CoreLimits {
  // The largest input record a stream holds, in bytes: from
  // kMinInputRecordSize to kMaxInputRecordSize, the format's own.
  std::size_t max_record;
  // Bytes asked of the source per read, at most; at least max_record.
  std::size_t read_block;
  // Staged output is written once it reaches this size; a sink's write unit
  // up to this size is written one unit at a time.
  std::size_t stage_size;
  // Pieces per gather write, at most.
  std::size_t max_pieces;
  // The period of the buffers' placement: kPlacementPeriod, a page; a
  // smaller one must divide it.
  std::size_t placement;
};

// The limits the program runs with, and the one place they are set: the
// read block and the stage size are Reframer's public kReadBlock and
// kStageSize; the largest record is the format's; the piece table's size is
// set here alone.
inline constexpr CoreLimits kShippedLimits = {kMaxInputRecordSize, Reframer::kReadBlock,
                                              Reframer::kStageSize, 1024, kPlacementPeriod};

// What the core relies on from its limits. Each is a static_assert for
// kShippedLimits and checked when other limits are given.
//
// No limit is so large that a size computed from it wraps, and the
// placement period is not 0. With L = kLargestLimit = SIZE_MAX / 1024: the
// input buffer, a period, 2 read blocks, 2 stages and 3 records and a
// little, is under 6L; the stage's buffer, a period, a stage and a little,
// under 3L; the piece table under sizeof(Piece) L bytes; the output a full
// table holds (FullTableExceedsUnit) under (kOutputPrefixSize + kCopyLimit)
// L / 2.
inline constexpr std::size_t kLargestLimit = SIZE_MAX / 1024;
constexpr bool SizesDoNotWrap(const CoreLimits& limits) {
  return limits.read_block <= kLargestLimit && limits.stage_size <= kLargestLimit &&
         limits.max_pieces <= kLargestLimit && limits.placement > 0 &&
         limits.placement <= kLargestLimit;
}
static_assert(3 * kMaxInputRecordSize + 2 * kHeaderSize + kCopyBlock + kMaxStagedRecord <=
                      kLargestLimit &&
                  sizeof(Piece) <= 1024 && (kOutputPrefixSize + kCopyLimit) / 2 <= 1024,
              "every size computed from limits of at most kLargestLimit fits in a size_t");

// A partial record is shorter than max_record, so a read of at least that
// much always fits after it once it has moved to the front; reads into a
// sink with a write unit are clamped between the two.
constexpr bool ReadsHoldAWholeRecord(const CoreLimits& limits) {
  return kMinInputRecordSize <= limits.max_record && limits.max_record <= kMaxInputRecordSize &&
         limits.max_record <= limits.read_block;
}
// Payloads of kCopyLimit bytes or more are added by reference: a full piece
// table cannot force a write short of the boundary of the largest unit
// aligned to.
constexpr bool FullTableExceedsStage(const CoreLimits& limits) {
  return limits.stage_size > 0 &&
         OutputBatch::FullTableExceedsUnit(limits.max_pieces, limits.stage_size, kCopyLimit);
}

static_assert(SizesDoNotWrap(kShippedLimits), "shipped limits whose sizes wrap");
static_assert(ReadsHoldAWholeRecord(kShippedLimits),
              "reads into a pipe are clamped between a whole record and the read block");
static_assert(FullTableExceedsStage(kShippedLimits),
              "payloads of kCopyLimit bytes or more are added by reference: a full piece table "
              "cannot force a write short of the boundary of the largest unit aligned to");

// The buffers a core with `limits` runs in, and their sizes. Staging copies
// may read up to kCopyBlock bytes past the input, and write up to
// kMaxStagedRecord past the stage's bound.
constexpr std::size_t InputBufferSize(const CoreLimits& limits) {
  return InputWindow::BufferSize(limits.max_record, limits.read_block, limits.stage_size,
                                 kCopyBlock, limits.placement);
}
constexpr std::size_t StageBufferSize(const CoreLimits& limits) {
  return OutputBatch::StageBytes(limits.stage_size, kMaxStagedRecord, limits.placement);
}
struct CoreBuffers {
  std::uint8_t* input;  // InputBufferSize() bytes
  std::uint8_t* stage;  // StageBufferSize() bytes
  Piece* pieces;        // max_pieces
};

// The one way a core's buffers are set up, for Reframer and LimitedReframer
// alike: stops the process if `limits` break what the core relies on (see
// above), then makes the three buffers, and nothing else. The input and the
// stage start on a page.
void AllocateCore(const CoreLimits& limits, PageBuffer& input, PageBuffer& stage,
                  std::unique_ptr<Piece[]>& pieces);

// Re-frames everything `in` delivers into `out`, as Reframer::Run does, in
// `buffers` sized for `limits`. Every input record `in` delivers is at most
// limits.max_record bytes long: a longer one either goes through whole or
// stops the process with an internal error (the input window's checks),
// never with wrong output. With kShippedLimits no record is longer.
FilterResult RunCore(const CoreLimits& limits, const CoreBuffers& buffers, RunCopier copier,
                     ByteSource& in, ByteSink& out);

// A filter core with limits of its own, and buffers sized for them. The
// constructor stops the process if the limits do not hold (see above) or
// `copier` is one this machine cannot run; it sets up its buffers as
// Reframer does (AllocateCore).
class LimitedReframer {
 public:
  explicit LimitedReframer(const CoreLimits& limits, RunCopier copier = BestRunCopier());
  LimitedReframer(const LimitedReframer&) = delete;
  LimitedReframer& operator=(const LimitedReframer&) = delete;

  FilterResult Run(ByteSource& in, ByteSink& out) {
    return RunCore(limits_, {input_.get(), stage_.get(), pieces_.get()}, copier_, in, out);
  }
  const CoreLimits& Limits() const { return limits_; }

 private:
  CoreLimits limits_;
  RunCopier copier_;
  PageBuffer input_;
  PageBuffer stage_;
  std::unique_ptr<Piece[]> pieces_;
};

}  // namespace reframe

#endif  // REFRAME_FILTER_CORE_H_
