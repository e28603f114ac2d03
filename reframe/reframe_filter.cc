// SPDX-License-Identifier: MIT
#include "reframe/reframe_filter.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>

#include "reframe/output_batch.h"
#include "reframe/platform_io.h"
#include "reframe/record_stage.h"

namespace reframe {
namespace {

constexpr std::size_t kReadBlock = Reframer::kReadBlock;
constexpr std::size_t kStageSize = Reframer::kStageSize;

// The input buffer's room for reads of `read_block` bytes, each followed by
// kHeaderSize cleared bytes, with output held for a sink's write `unit`
// (`holding`) or not. A partial record moves to the front once a read would
// not fit.
//
// Not holding: the partial record, under kMaxInputRecordSize bytes, and one
// read after it.
//
// Holding, with M = kMaxInputRecordSize, R = read_block, U = unit,
// H = kHeaderSize and C this capacity: held output is under U bytes, since
// every write before a read goes up to the last unit boundary reached. It
// refers to the payloads of the last records parsed, whose input lies less
// than U + M bytes below `begin` (the held bytes, plus the written part of
// the record they start in). Reads go on above `end`, and so above `begin`,
// until end + R + H > C; then the partial record moves to the front. At that
// moment begin > end - M > C - R - H - M, so the held input lies above
// C - R - H - 2M - U. After the move, reads go on from the front, below it.
// The held output goes out as soon as the new output reaches the boundary,
// that is before U bytes of new input are parsed; until then `end` stays
// below U + M, and each read ends below U + M + R + H. So
// C >= 2R + 3M + 2U + 2H keeps the two apart. Checked builds assert it
// around the move and the read.
constexpr std::size_t InputCapacity(std::size_t read_block, std::size_t unit, bool holding) {
  return holding ? 2 * read_block + 3 * kMaxInputRecordSize + 2 * unit + 2 * kHeaderSize
                 : kMaxInputRecordSize + read_block + kHeaderSize;
}
// Staging copies may read up to kCopyBlock bytes past the input.
constexpr std::size_t kInputSize = InputCapacity(kReadBlock, kStageSize, true) + kCopyBlock;

static_assert(InputCapacity(kReadBlock, 0, false) <= InputCapacity(kReadBlock, kStageSize, true),
              "the buffer sized for held output also serves a run without it");
static_assert(kMaxInputRecordSize <= kReadBlock,
              "reads into a pipe are clamped between a whole record and the read block");
static_assert((OutputBatch::kMaxPieces - 4) / 2 * (kOutputPrefixSize + kCopyLimit) > kStageSize,
              "a full piece table cannot force a write before a unit boundary: all but two of "
              "its pieces come two to a record of at least kOutputPrefixSize + kCopyLimit bytes, "
              "which reach the largest unit first");

// Where parsing stopped: at the first incomplete record, or at a failed write.
struct Parsed {
  const std::uint8_t* p;
  int error;
};

// The road of a record: each complete input record from `p` on goes into the
// batch, as a staged copy or, with a large payload, as a reference to it; a
// batch that reaches its bound is written first.
Parsed ParseRecords(const std::uint8_t* p, const std::uint8_t* limit, OutputBatch& batch,
                    ByteSink& out) {
  for (;;) {
    const std::size_t payload = payloadSizeAt(p);
    const std::size_t record_size = kHeaderSize + payload + kTrailerSize;
    if (static_cast<std::size_t>(limit - p) < record_size) return {p, 0};
    if (batch.NeedsWrite()) {
      if (const int error = batch.WriteFull(out)) return {p, error};
    }
    if (payload < kCopyLimit) {
      std::uint8_t* const at = batch.StageAt();
      const Staged staged = StageSmall(p, limit, at, batch.StageBound());
      batch.AddStaged(staged.dst, StagedRecords(p, at, staged));
      p = staged.p;
    } else {
      batch.AddReference(p, payload);
      p += record_size;
    }
  }
}

FilterResult Result(FilterStatus status, int error, const OutputBatch& batch) {
  return {status, error, batch.RecordsWritten()};
}

}  // namespace

Reframer::Reframer()
    : input_(std::make_unique_for_overwrite<std::uint8_t[]>(kInputSize)),
      stage_(std::make_unique_for_overwrite<std::uint8_t[]>(kStageSize + kMaxStagedRecord)),
      pieces_(std::make_unique_for_overwrite<Piece[]>(OutputBatch::kMaxPieces)) {}

FilterResult Reframer::Run(ByteSource& in, ByteSink& out) {
  std::uint8_t* const input = input_.get();
  const std::size_t sink_unit = out.WriteUnit();
  const std::size_t unit = sink_unit <= kStageSize ? sink_unit : 0;
  // A pipe hands over at most its capacity per read; smaller reads keep the
  // bytes in flight, and so the buffer's working set, small.
  const std::size_t read_block =
      unit == 0 ? kReadBlock : std::clamp(unit, kMaxInputRecordSize, kReadBlock);
  OutputBatch batch(stage_.get(), kStageSize, kMaxStagedRecord, pieces_.get(), unit);
  std::size_t begin = 0;  // first byte not yet consumed
  std::size_t end = 0;    // one past the last byte read
  // A header is read before the check that it is complete; past the input's
  // end it must hold defined bytes. Whatever they say, a record of at least
  // 8 bytes does not fit in the fewer than 5 that are left.
  std::memset(input, 0, kHeaderSize);
  for (;;) {
    const Parsed parsed = ParseRecords(input + begin, input + end, batch, out);
    if (parsed.error != 0) return Result(FilterStatus::kWriteError, parsed.error, batch);
    begin = static_cast<std::size_t>(parsed.p - input);
    if (const int e = batch.WriteBeforeRead(out))
      return Result(FilterStatus::kWriteError, e, batch);
    // A partial record moves to the front when the next read would not fit;
    // the input that held output refers to stays where it is, clear of both
    // the move and the reads (see InputCapacity).
    if (begin == end && batch.Empty()) {
      begin = end = 0;
    } else if (end + read_block + kHeaderSize > InputCapacity(read_block, unit, !batch.Empty())) {
      assert(!batch.Holds(input, input + (end - begin)));
      std::memmove(input, input + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    assert(end + read_block + kHeaderSize <= kInputSize - kCopyBlock);
    assert(!batch.Holds(input + end, input + end + read_block + kHeaderSize));
    // Output is held only while the source has input ready; a read that
    // would wait comes after everything is out.
    ReadResult read =
        batch.Empty() ? in.Read(input + end, read_block) : in.ReadReady(input + end, read_block);
    if (read.would_wait) {
      if (const int e = batch.WriteAll(out)) return Result(FilterStatus::kWriteError, e, batch);
      read = in.Read(input + end, read_block);
    }
    if (read.error != 0 || read.bytes == 0) {
      // Nothing more comes: what is held goes out before the run ends.
      if (const int e = batch.WriteAll(out)) return Result(FilterStatus::kWriteError, e, batch);
      if (read.error != 0) return Result(FilterStatus::kReadError, read.error, batch);
      return Result(FilterStatus::kOk, 0, batch);
    }
    end += read.bytes;
    std::memset(input + end, 0, kHeaderSize);
  }
}

FilterResult ReframeFilter() {
  StdinSource in;
  StdoutSink out;
  Reframer reframer;
  FilterResult result = reframer.Run(in, out);
  const int close_error = CloseStdout();
  if (result.status == FilterStatus::kOk && close_error != 0) {
    result = {FilterStatus::kWriteError, close_error, result.records};
  }
  return result;
}

}  // namespace reframe
