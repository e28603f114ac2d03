// SPDX-License-Identifier: MIT
// The output policy: which output is written when, and in what pieces.
//
// A batch gathers the output of complete records: staged bytes (small records,
// and the prefixes of large ones) and pieces that refer to payloads left in
// the input buffer. It writes them to a sink in one gather write of at most
// the piece table's size, none of them empty.
//
// A sink with a write unit U (a pipe's capacity) takes whole units best. While
// more input is ready, every write ends on a boundary of U, counted from the
// start of the output: a record that crosses the boundary is split there, and
// its tail is held for the next write. Before a read that would wait, at the
// end of the input and before a read error is reported, everything is written
// (WriteAll); the write after that completes the unit it left part-filled.
// Without a unit, everything is written before every read.
//
// What the batch relies on from its caller:
// - Records are added only while the batch is short of the next boundary
//   (NeedsWrite() false): every record starts below it, so the boundary
//   always falls in the last record added, and what a write to the boundary
//   holds back is the tail of that one record.
// - Input that held pieces refer to stays in place until it is written: see
//   Holds().
#ifndef REFRAME_OUTPUT_BATCH_H_
#define REFRAME_OUTPUT_BATCH_H_

#include <cstddef>
#include <cstdint>

#include "reframe/record_format.h"
#include "reframe/stream.h"

namespace reframe {

class OutputBatch {
 public:
  // `stage` holds StageBytes(stage_size, slack, period): `stage_size` bytes,
  // placed up to `period` - 1 bytes in, and `slack` more for a record staged
  // just below the bound. `pieces` holds `max_pieces`, the most a gather
  // write takes. `unit` is the sink's write unit, at most `stage_size`, or 0
  // for none. Payloads added by reference hold at least
  // `min_reference_payload` bytes; a full piece table must then hold more
  // than a unit (see NeedsWrite()), which FullTableExceedsUnit() tells and
  // the constructor checks. `position` is the sink's position before the
  // first write: staged output starts at a stage offset congruent to its
  // output position modulo `period` (kPlacementPeriod; tests shrink it).
  OutputBatch(std::uint8_t* stage, std::size_t stage_size, std::size_t slack, Piece* pieces,
              std::size_t max_pieces, std::size_t unit, std::size_t min_reference_payload,
              std::uint64_t position = 0, std::size_t period = kPlacementPeriod);

  static constexpr std::size_t StageBytes(std::size_t stage_size, std::size_t slack,
                                          std::size_t period = kPlacementPeriod) {
    return period - 1 + stage_size + slack;
  }

  // Whether a table of `max_pieces` pieces, full of references to payloads of
  // at least `min_reference_payload` bytes, holds more output than `unit`:
  // all but the two pieces a write to a boundary keeps, and the two that a
  // reference and the staged piece closed after it may add, come two to a
  // reference.
  static constexpr bool FullTableExceedsUnit(std::size_t max_pieces, std::size_t unit,
                                             std::size_t min_reference_payload) {
    return max_pieces >= 4 &&
           unit < (max_pieces - 4) / 2 * (kOutputPrefixSize + min_reference_payload);
  }

  // Where the next staged output goes, and the bound it may not start at or
  // past: with a unit, the next boundary.
  std::uint8_t* StageAt() const { return dst_; }
  const std::uint8_t* StageBound() const { return bound_; }
  // Staged output now ends at `end`, and `records` more records end in it.
  void AddStaged(std::uint8_t* end, std::uint64_t records);

  // The output record of the complete input record at `record`, whose payload
  // of at least `min_reference_payload` bytes stays in the input buffer until
  // it is written.
  void AddReference(const std::uint8_t* record, std::size_t payload_size);

  // True when no record may be added before a write: the stage has reached
  // its bound, or the piece table is full.
  bool NeedsWrite() const;

  // Writes what a batch that NeedsWrite() must: up to the last unit boundary
  // reached, or everything without a unit. Returns 0 or the sink's error.
  int WriteFull(ByteSink& out);
  // What goes out before the next read is tried: up to the last unit boundary
  // reached, the rest held; without a unit, everything.
  int WriteBeforeRead(ByteSink& out);
  // Writes everything held, whether on a boundary or not.
  int WriteAll(ByteSink& out);

  bool Empty() const { return Bytes() == 0; }
  // Records handed to the sink in full so far. After a failed write the sink
  // may have taken some of the batch as well, so this is then a lower bound.
  std::uint64_t RecordsWritten() const { return written_records_; }

  // Whether held pieces refer to bytes in [from, to): such input must not be
  // overwritten before it is written.
  bool Holds(const std::uint8_t* from, const std::uint8_t* to) const;

 private:
  std::size_t Bytes() const { return piece_bytes_ + static_cast<std::size_t>(dst_ - piece_start_); }
  std::size_t ToBoundary() const { return unit_ - phase_; }
  bool StagedRecordsStartShortOfBoundary(const std::uint8_t* end, std::uint64_t records) const;
  bool InStage(const std::uint8_t* at) const;
  void AddPiece(Piece piece);
  void CloseStagedPiece();
  void Reset();
  void SetBound();
  // Hands `count` pieces to the sink; the one place output leaves the batch.
  int Emit(ByteSink& out, std::size_t count);
  int WriteWholeUnits(ByteSink& out);
  int WriteToBoundary(ByteSink& out);
  void KeepTail(Piece tail, std::size_t first_after, std::size_t after);

  std::uint8_t* const stage_;
  const std::size_t stage_size_;
  const std::size_t stage_capacity_;
  Piece* const pieces_;
  const std::size_t max_pieces_;
  const std::size_t unit_;
  const std::size_t min_reference_payload_;
  std::uint8_t* dst_ = nullptr;          // staged output ends here
  std::uint8_t* piece_start_ = nullptr;  // staged bytes not yet in a piece start here
  const std::uint8_t* bound_ = nullptr;
  std::size_t piece_count_ = 0;
  std::size_t piece_bytes_ = 0;
  std::uint64_t records_ = 0;  // records whose output ends in this batch
  std::uint64_t written_records_ = 0;
  std::size_t phase_ = 0;  // bytes written past the last unit boundary
  const std::size_t period_;
  // The output position modulo period_: where in the stage a batch starts.
  std::size_t residue_;
};

}  // namespace reframe

#endif  // REFRAME_OUTPUT_BATCH_H_
