// SPDX-License-Identifier: MIT
#include "reframe/reframe_filter.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "reframe/check.h"
#include "reframe/filter_core.h"
#include "reframe/input_window.h"
#include "reframe/output_batch.h"
#include "reframe/platform_io.h"
#include "reframe/record_format.h"
#include "reframe/record_stage.h"
#include "reframe/run_copy.h"
#include "reframe/stream.h"

namespace reframe {
namespace {

constexpr std::size_t kPageSize = 4096;
static_assert(kPageSize % kPlacementPeriod == 0,
              "buffers start where every placement is counted from");

PageBuffer AllocatePageBuffer(std::size_t size) {
  return PageBuffer(
      static_cast<std::uint8_t*>(::operator new[](size, std::align_val_t{kPageSize})));
}

// Where adding records stopped: at the first incomplete record, or at a
// record that a batch in need of a write could not take.
struct Added {
  const std::uint8_t* next;
  bool needs_write;
};

// The road of a record: each complete input record from `p` on goes into the
// batch, as a staged copy or, with a large payload, as a reference to it,
// until the input ends or the batch must be written first. Writes nothing.
Added AddRecords(const std::uint8_t* p, const std::uint8_t* limit, OutputBatch& batch,
                 RunCopier copier) {
  for (;;) {
    const std::size_t payload = PayloadSizeAt(p);
    const std::size_t record_size = kHeaderSize + payload + kTrailerSize;
    if (static_cast<std::size_t>(limit - p) < record_size) return {p, false};
    if (batch.NeedsWrite()) return {p, true};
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

FilterResult RunCore(const CoreLimits& limits, const CoreBuffers& buffers, RunCopier copier,
                     ByteSource& in, ByteSink& out) {
  const std::size_t sink_unit = out.WriteUnit();
  const std::size_t unit = sink_unit <= limits.stage_size ? sink_unit : 0;
  // Output written in units goes out a unit at a time; reads of about that
  // size (but at least one whole record) keep the bytes in flight, and so
  // the buffer's working set, small.
  const std::size_t read_block =
      unit == 0 ? limits.read_block : std::clamp(unit, limits.max_record, limits.read_block);
  OutputBatch batch(buffers.stage, limits.stage_size, kMaxStagedRecord, buffers.pieces,
                    limits.max_pieces, unit, kCopyLimit, out.Position(), limits.placement);
  InputWindow window(buffers.input, InputBufferSize(limits), kCopyBlock, limits.max_record,
                     read_block, unit, in.Position(), limits.placement);
  int read_error = 0;  // a failed read that still delivered bytes
  // As cat's loop, with records in between: parse what has been read, write
  // what is due, ask whether input waits, read.
  for (;;) {
    // Each batch that fills on the way goes out before parsing goes on.
    Added added = AddRecords(window.Begin(), window.End(), batch, copier);
    while (added.needs_write) {
      if (const int e = batch.WriteFull(out)) return Result(FilterStatus::kWriteError, e, batch);
      added = AddRecords(added.next, window.End(), batch, copier);
    }
    window.Consume(added.next);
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

void PageBufferDelete::operator()(std::uint8_t* buffer) const noexcept {
  ::operator delete[](buffer, std::align_val_t{kPageSize});
}

void AllocateCore(const CoreLimits& limits, PageBuffer& input, PageBuffer& stage,
                  std::unique_ptr<Piece[]>& pieces) {
  // Each size below is computed only from limits that keep it whole.
  Check(SizesDoNotWrap(limits),
        "core limits whose buffer sizes would wrap, or with no placement period");
  Check(kPageSize % limits.placement == 0,
        "core limits whose placement period does not divide the buffers' page");
  Check(ReadsHoldAWholeRecord(limits), "core limits whose reads cannot hold a whole record");
  Check(FullTableExceedsStage(limits), "core limits whose full piece table may not reach a unit");
  input = AllocatePageBuffer(InputBufferSize(limits));
  stage = AllocatePageBuffer(StageBufferSize(limits));
  pieces = std::make_unique_for_overwrite<Piece[]>(limits.max_pieces);
}

LimitedReframer::LimitedReframer(const CoreLimits& limits, RunCopier copier)
    : limits_(limits), copier_(copier) {
  Check(CanRun(copier), "a run copier that this machine cannot run was asked for");
  AllocateCore(limits, input_, stage_, pieces_);
}

Reframer::Reframer(RunCopier copier) : copier_(copier) {
  Check(CanRun(copier), "a run copier that this machine cannot run was asked for");
  AllocateCore(kShippedLimits, input_, stage_, pieces_);
}

FilterResult Reframer::Run(ByteSource& in, ByteSink& out) {
  return RunCore(kShippedLimits, {input_.get(), stage_.get(), pieces_.get()}, copier_, in, out);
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
