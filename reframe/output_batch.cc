// SPDX-License-Identifier: MIT
#include "reframe/output_batch.h"

#include <cassert>
#include <cstdint>
#include <cstring>
#include <functional>

#include "reframe/check.h"
#include "reframe/record_format.h"
#include "reframe/stream.h"

namespace reframe {

OutputBatch::OutputBatch(std::uint8_t* stage, std::size_t stage_size, std::size_t slack,
                         Piece* pieces, std::size_t max_pieces, std::size_t unit,
                         std::size_t min_reference_payload, std::uint64_t position,
                         std::size_t period)
    : stage_(stage),
      stage_size_(stage_size),
      stage_capacity_(StageBytes(stage_size, slack, period)),
      pieces_(pieces),
      max_pieces_(max_pieces),
      unit_(unit),
      min_reference_payload_(min_reference_payload),
      period_(period),
      residue_(period > 0 ? static_cast<std::size_t>(position % period) : 0) {
  Check(period > 0, "a stage with no placement period");
  Check(unit <= stage_size, "a write unit larger than the stage");
  Check(FullTableExceedsUnit(max_pieces, unit, min_reference_payload),
        "a write unit that a full piece table may not reach");
  Reset();
}

void OutputBatch::AddStaged(std::uint8_t* end, std::uint64_t records) {
  assert(end >= dst_ && end <= stage_ + stage_capacity_);
  assert(StagedRecordsStartShortOfBoundary(end, records));
  dst_ = end;
  records_ += records;
}

void OutputBatch::AddReference(const std::uint8_t* record, std::size_t payload_size) {
  assert(!NeedsWrite());
  assert(unit_ == 0 || Bytes() < ToBoundary());
  // The full piece table's promise (see NeedsWrite()) rests on this bound, so
  // it holds in every build.
  Check(payload_size >= min_reference_payload_,
        "a payload by reference below the least the batch takes");
  WritePrefix(dst_, record, payload_size);
  dst_ += kOutputPrefixSize;
  AddPiece({piece_start_, static_cast<std::size_t>(dst_ - piece_start_)});
  AddPiece({record + kHeaderSize, payload_size});
  piece_start_ = dst_;
  ++records_;
  SetBound();
}

bool OutputBatch::NeedsWrite() const {
  // A reference adds two pieces (the staged bytes up to its prefix, and its
  // payload), and a write closes the staged bytes after them in a third.
  //
  // Every piece but the two that a write to a boundary keeps comes two to a
  // reference, with a payload of at least min_reference_payload_ bytes, so a
  // full table holds more than any unit this batch takes (the constructor
  // checks that): it cannot force a write short of a boundary.
  return dst_ >= bound_ || piece_count_ + 3 > max_pieces_;
}

int OutputBatch::WriteFull(ByteSink& out) {
  if (unit_ != 0 && Bytes() >= ToBoundary()) return WriteWholeUnits(out);
  // Only a full piece table could stop a batch short of the boundary, and a
  // full table holds more than any unit: without a unit only.
  assert(unit_ == 0);
  return WriteAll(out);
}

int OutputBatch::WriteBeforeRead(ByteSink& out) {
  return unit_ == 0 ? WriteAll(out) : WriteWholeUnits(out);
}

int OutputBatch::WriteAll(ByteSink& out) {
  CloseStagedPiece();
  const int error = piece_count_ == 0 ? 0 : Emit(out, piece_count_);
  if (error == 0) written_records_ += records_;
  if (unit_ != 0) phase_ = (phase_ + piece_bytes_) % unit_;
  residue_ = (residue_ + piece_bytes_) % period_;
  Reset();
  return error;
}

bool OutputBatch::Holds(const std::uint8_t* from, const std::uint8_t* to) const {
  for (std::size_t i = 0; i < piece_count_; ++i) {
    const Piece& piece = pieces_[i];
    if (std::less<>()(piece.data, to) && std::less<>()(from, piece.data + piece.size)) return true;
  }
  return false;
}

// Walks the staged output records from dst_ to `end`: there are `records`,
// and each starts short of the next unit boundary, so that the boundary falls
// in the last record. For assertions: it reads every record.
bool OutputBatch::StagedRecordsStartShortOfBoundary(const std::uint8_t* end,
                                                    std::uint64_t records) const {
  std::uint64_t found = 0;
  for (const std::uint8_t* at = dst_; at < end; ++found) {
    if (unit_ != 0 && Bytes() + static_cast<std::size_t>(at - dst_) >= ToBoundary()) return false;
    at += kOutputPrefixSize + PayloadSizeAt(at + 1);
    if (at > end) return false;
  }
  return found == records;
}

bool OutputBatch::InStage(const std::uint8_t* at) const {
  return std::less_equal<>()(stage_, at) && std::less<>()(at, stage_ + stage_capacity_);
}

void OutputBatch::AddPiece(Piece piece) {
  pieces_[piece_count_++] = piece;
  piece_bytes_ += piece.size;
}

void OutputBatch::CloseStagedPiece() {
  if (dst_ != piece_start_) {
    AddPiece({piece_start_, static_cast<std::size_t>(dst_ - piece_start_)});
  }
  piece_start_ = dst_;
}

void OutputBatch::Reset() {
  piece_start_ = dst_ = stage_ + residue_;
  piece_count_ = 0;
  piece_bytes_ = 0;
  records_ = 0;
  SetBound();
}

void OutputBatch::SetBound() {
  if (unit_ == 0) {
    bound_ = stage_ + residue_ + stage_size_;
    return;
  }
  // Staged bytes below piece_start_ are all in pieces, so the bound stays
  // within the stage's size.
  const std::size_t to = ToBoundary();
  bound_ = piece_bytes_ >= to ? piece_start_ : piece_start_ + (to - piece_bytes_);
  assert(bound_ <= stage_ + residue_ + stage_size_);
}

int OutputBatch::Emit(ByteSink& out, std::size_t count) {
  assert(count > 0 && count <= max_pieces_);
  for (std::size_t i = 0; i < count; ++i) assert(pieces_[i].size > 0);
  return out.WriteAll(pieces_, count);
}

int OutputBatch::WriteWholeUnits(ByteSink& out) {
  while (Bytes() >= ToBoundary()) {
    if (const int error = WriteToBoundary(out)) return error;
  }
  return 0;
}

// Writes up to the next unit boundary, which Bytes() reaches. The boundary
// falls in the last record added, so what stays is that record's tail: one
// piece of staged bytes or of payload, and possibly its payload after that.
int OutputBatch::WriteToBoundary(ByteSink& out) {
  CloseStagedPiece();
  assert(records_ > 0);
  assert(Bytes() - ToBoundary() < kOutputPrefixSize + kMaxPayloadSize);
  std::size_t n = 0;
  const std::size_t to = ToBoundary();
  std::size_t head = to;
  while (n < piece_count_ && pieces_[n].size <= head) head -= pieces_[n++].size;
  if (n == piece_count_) {
    assert(head == 0);  // the batch ends on the boundary
    return WriteAll(out);
  }
  const Piece tail = {pieces_[n].data + head, pieces_[n].size - head};
  pieces_[n].size = head;
  if (const int error = Emit(out, head > 0 ? n + 1 : n)) {
    Reset();
    return error;
  }
  written_records_ += records_ - 1;
  phase_ = 0;
  residue_ = (residue_ + to) % period_;
  KeepTail(tail, n + 1, piece_count_ - (n + 1));
  return 0;
}

// Starts the batch anew with the last record's tail and the `after` pieces
// from `first_after` on that follow it.
void OutputBatch::KeepTail(Piece tail, std::size_t first_after, std::size_t after) {
  for (std::size_t i = 0; i < after; ++i) pieces_[1 + i] = pieces_[first_after + i];
  const bool staged = InStage(tail.data);
  if (staged) {
    // A few hundred bytes at most: the tail of one small record or prefix.
    std::memmove(stage_ + residue_, tail.data, tail.size);
    tail.data = stage_ + residue_;
  }
  dst_ = stage_ + residue_ + (staged ? tail.size : 0);
  piece_count_ = 0;
  piece_bytes_ = 0;
  if (staged && after == 0) {
    piece_start_ = stage_ + residue_;  // the tail stays open: more staged bytes join it
  } else {
    // What follows a tail is its record's payload, never staged bytes, which
    // staging from dst_ on would overwrite.
    AddPiece(tail);
    for (std::size_t i = 0; i < after; ++i) {
      assert(!InStage(pieces_[1 + i].data));
      AddPiece(pieces_[1 + i]);
    }
    piece_start_ = dst_;
  }
  records_ = 1;
  SetBound();
}

}  // namespace reframe
