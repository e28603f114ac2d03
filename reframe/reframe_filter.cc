// SPDX-License-Identifier: MIT
#include "reframe/reframe_filter.h"

#include <algorithm>

#include "reframe/check.h"
#include "reframe/input_window.h"
#include "reframe/output_batch.h"
#include "reframe/platform_io.h"
#include "reframe/record_stage.h"

namespace reframe {
namespace {

constexpr std::size_t kReadBlock = Reframer::kReadBlock;
constexpr std::size_t kStageSize = Reframer::kStageSize;
// Staging copies may read up to kCopyBlock bytes past the input.
constexpr std::size_t kInputSize = InputWindow::BufferSize(kReadBlock, kStageSize, kCopyBlock);

static_assert(kMaxInputRecordSize <= kReadBlock,
              "reads into a pipe are clamped between a whole record and the read block");
static_assert(OutputBatch::FullTableExceedsUnit(kStageSize, kCopyLimit),
              "payloads of kCopyLimit bytes or more are added by reference: a full piece table "
              "cannot force a write short of the boundary of the largest unit aligned to");

// Where parsing stopped: at the first incomplete record, or at a failed write.
struct Parsed {
  const std::uint8_t* next;
  int write_error;
};

// The road of a record: each complete input record from `p` on goes into the
// batch, as a staged copy or, with a large payload, as a reference to it; a
// batch that reaches its bound is written first.
Parsed ParseRecords(const std::uint8_t* p, const std::uint8_t* limit, OutputBatch& batch,
                    ByteSink& out, RunCopier copier) {
  for (;;) {
    const std::size_t payload = PayloadSizeAt(p);
    const std::size_t record_size = kHeaderSize + payload + kTrailerSize;
    if (static_cast<std::size_t>(limit - p) < record_size) return {p, 0};
    if (batch.NeedsWrite()) {
      if (const int error = batch.WriteFull(out)) return {p, error};
    }
    if (payload < kCopyLimit) {
      std::uint8_t* const at = batch.StageAt();
      const Staged staged = StageSmall(p, limit, at, batch.StageBound(), copier);
      batch.AddStaged(staged.output_end, StagedRecords(p, at, staged));
      p = staged.input_next;
    } else {
      batch.AddReference(p, payload);
      p += record_size;
    }
  }
}

FilterResult Result(FilterStatus status, int error, const OutputBatch& batch) {
  return {status, error, batch.RecordsWritten()};
}

// The end of a run: what is held goes out, then the input's end or its read
// error is reported.
FilterResult Finish(OutputBatch& batch, ByteSink& out, int read_error) {
  if (const int e = batch.WriteAll(out)) return Result(FilterStatus::kWriteError, e, batch);
  if (read_error != 0) return Result(FilterStatus::kReadError, read_error, batch);
  return Result(FilterStatus::kOk, 0, batch);
}

}  // namespace

Reframer::Reframer(RunCopier copier)
    : copier_(copier),
      input_(std::make_unique_for_overwrite<std::uint8_t[]>(kInputSize)),
      stage_(std::make_unique_for_overwrite<std::uint8_t[]>(kStageSize + kMaxStagedRecord)),
      pieces_(std::make_unique_for_overwrite<Piece[]>(OutputBatch::kMaxPieces)) {
  Check(CanRun(copier), "a run copier that this machine cannot run was asked for");
}

FilterResult Reframer::Run(ByteSource& in, ByteSink& out) {
  const std::size_t sink_unit = out.WriteUnit();
  const std::size_t unit = sink_unit <= kStageSize ? sink_unit : 0;
  // Output written in units goes out a unit at a time; reads of about that
  // size (but at least one whole record) keep the bytes in flight, and so
  // the buffer's working set, small.
  const std::size_t read_block =
      unit == 0 ? kReadBlock : std::clamp(unit, kMaxInputRecordSize, kReadBlock);
  OutputBatch batch(stage_.get(), kStageSize, kMaxStagedRecord, pieces_.get(), unit, kCopyLimit);
  InputWindow window(input_.get(), kInputSize, kCopyBlock, read_block, unit);
  const RunCopier copier = copier_;
  int read_error = 0;  // a failed read that still delivered bytes
  // As cat's loop, with records in between: parse what has been read, write
  // what is due, ask whether input waits, read.
  for (;;) {
    const Parsed parsed = ParseRecords(window.Begin(), window.End(), batch, out, copier);
    if (parsed.write_error != 0) {
      return Result(FilterStatus::kWriteError, parsed.write_error, batch);
    }
    window.Consume(parsed.next);
    if (read_error != 0) return Finish(batch, out, read_error);
    if (const int e = batch.WriteBeforeRead(out)) {
      return Result(FilterStatus::kWriteError, e, batch);
    }
    // Output is held only while the source has input ready; a read that
    // would wait comes after everything is out.
    std::uint8_t* const into = window.PrepareRead(batch);
    ReadResult read = batch.Empty() ? in.Read(into, read_block) : in.ReadReady(into, read_block);
    if (read.would_wait) {
      if (const int e = batch.WriteAll(out)) return Result(FilterStatus::kWriteError, e, batch);
      read = in.Read(into, read_block);
    }
    if (read.bytes == 0) return Finish(batch, out, read.error);
    // Bytes that came with an error are input all the same: the records they
    // complete are written before the error is reported.
    window.Append(read.bytes);
    read_error = read.error;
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
