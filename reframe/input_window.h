// SPDX-License-Identifier: MIT
// The input buffer: where reads land, and the stretch of it that holds input
// not yet parsed.
//
// Records are parsed in place, and output held for a sink's write unit may
// still refer to payloads in this buffer. The window owns the rule that keeps
// that safe: no read and no move of a partial record ever overwrites input
// that the batch still holds. It is checked before every read, in every
// build; a broken rule stops the process rather than write wrong bytes.
#ifndef REFRAME_INPUT_WINDOW_H_
#define REFRAME_INPUT_WINDOW_H_

#include <cstddef>
#include <cstdint>

#include "reframe/output_batch.h"
#include "reframe/record_format.h"
#include "reframe/stream.h"

namespace reframe {

class InputWindow {
 public:
  // The room that reads of up to `read_block` bytes need, with input records
  // of up to `max_record` bytes and output held for a write unit of up to
  // `unit` bytes, and `slack` readable bytes past the input for block copies.
  static constexpr std::size_t BufferSize(std::size_t max_record, std::size_t read_block,
                                          std::size_t unit, std::size_t slack,
                                          std::size_t period = kPlacementPeriod) {
    return CapacityWhileHolding(max_record, read_block, unit, period) + slack;
  }

  // `buffer` holds BufferSize(max_record, read_block, unit, slack, period)
  // bytes, of which the window uses all but the `slack` at the end. Every
  // input record is at most `max_record` bytes long, and `read_block` at
  // least that.
  // `position` is the stream position of the first byte read: every byte
  // lands at a buffer offset congruent to its stream position plus half of
  // `period`, modulo `period` (kPlacementPeriod; tests shrink it).
  InputWindow(std::uint8_t* buffer, std::size_t buffer_size, std::size_t slack,
              std::size_t max_record, std::size_t read_block, std::size_t unit,
              std::uint64_t position = 0, std::size_t period = kPlacementPeriod);

  // The input not yet parsed. The kHeaderSize bytes after End() are cleared
  // at the start and after every Append(), so a header read there, before
  // the check that it is complete, finds zeros, and no record fits in them.
  const std::uint8_t* Begin() const { return buffer_ + begin_; }
  const std::uint8_t* End() const { return buffer_ + end_; }
  // Parsing has consumed everything before `next`.
  void Consume(const std::uint8_t* next);

  // Where the next read of up to `read_block` bytes goes. Makes room first:
  // back at the front when nothing is left or held, and a partial record
  // moved to the front when the read would not fit. "The front" is the
  // offset among the buffer's first `period` bytes that keeps each byte's
  // placement. Stops the process if the read or the move would overwrite
  // input that `batch` holds, or if the read would not fit in the buffer (a
  // partial record longer than `max_record`).
  std::uint8_t* PrepareRead(const OutputBatch& batch);
  // `bytes` more were read where PrepareRead() said.
  void Append(std::size_t bytes);

 private:
  static constexpr std::size_t CapacityWhileFree(std::size_t max_record, std::size_t read_block,
                                                 std::size_t period);
  static constexpr std::size_t CapacityWhileHolding(std::size_t max_record, std::size_t read_block,
                                                    std::size_t unit, std::size_t period);

  std::uint8_t* const buffer_;
  const std::size_t room_;  // the bytes before the slack
  const std::size_t read_block_;
  const std::size_t period_;
  // Where reads end before a partial record moves to the front, with no
  // output held and with output held.
  const std::size_t capacity_free_;
  const std::size_t capacity_holding_;
  std::size_t begin_ = 0;  // first byte not yet consumed
  std::size_t end_ = 0;    // one past the last byte read
};

// The buffer's room for reads of `read_block` bytes, each followed by
// kHeaderSize cleared bytes, with records of up to `max_record` bytes. A
// partial record moves to the front once a read would not fit; the front is
// up to A - 1 bytes into the buffer, A the placement period.
//
// With no output held: the front, the partial record, under max_record
// bytes, and one read after it.
constexpr std::size_t InputWindow::CapacityWhileFree(std::size_t max_record, std::size_t read_block,
                                                     std::size_t period) {
  return period - 1 + max_record + read_block + kHeaderSize;
}

// With output held for a sink's write unit, with M = max_record,
// R = read_block, U = unit, H = kHeaderSize and C this capacity. Held output
// is h < U bytes, since every write before a read goes up to the last unit
// boundary reached. It is the output of the last records parsed, which end
// at `begin`, all of them but the first whole; only payloads refer to input.
// Each output record is its input record and one byte, and of the first
// record only a tail of its payload (and its 2-byte trailer, which is not
// held) lies above the held part, so held input starts at or above
// begin - h - 2.
//
// Reads go on above `end`, and so above `begin`, until end + R + H > C; then
// the partial record, under M bytes, moves to the front, at most A - 1 bytes
// into the buffer (A the placement period). At that moment end >= C - R - H + 1
// and begin >= end - M + 1, so held input starts at or above
// C - R - H - M - h. After the move, reads go on from the front. The held
// output goes out with the first write to the boundary, so while it is held
// the new output n keeps h + n < U; the front, the input parsed since the
// move (at most n bytes) and a partial record after it put `end` at most
// A - 1 + U - h + M - 2, and each read's R + H bytes end at most
// A - 1 + U - h + M + R + H - 2. The two stay apart, whatever h, when
//
//   C >= 2R + 2M + U + 2H + A - 3.
//
// The capacity below is larger by M + U + 2 bytes (about 320 KiB at the
// shipped sizes, of a buffer of about 1.2 MiB): a margin kept from an
// earlier, looser count (which took in the written part of the first held
// record and a second unit), that no input reaches. So a capacity with one
// unit less is equivalent, not a fault a test could show. PrepareRead()
// checks the rule before every read, in every build.
constexpr std::size_t InputWindow::CapacityWhileHolding(std::size_t max_record,
                                                        std::size_t read_block, std::size_t unit,
                                                        std::size_t period) {
  return period - 1 + 2 * read_block + 3 * max_record + 2 * unit + 2 * kHeaderSize;
}

}  // namespace reframe

#endif  // REFRAME_INPUT_WINDOW_H_
