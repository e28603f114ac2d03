// SPDX-License-Identifier: MIT
#include "reframe/input_window.h"

#include <cassert>
#include <cstdint>
#include <cstring>

#include "reframe/check.h"
#include "reframe/output_batch.h"
#include "reframe/record_format.h"

namespace reframe {

InputWindow::InputWindow(std::uint8_t* buffer, std::size_t buffer_size, std::size_t slack,
                         std::size_t max_record, std::size_t read_block, std::size_t unit,
                         std::uint64_t position, std::size_t period)
    : buffer_(buffer),
      room_(buffer_size - slack),
      read_block_(read_block),
      period_(period),
      capacity_free_(CapacityWhileFree(max_record, read_block, period)),
      capacity_holding_(CapacityWhileHolding(max_record, read_block, unit, period)) {
  // A partial record is under max_record bytes: with reads at least that
  // large, one always fits after it.
  Check(period > 0 && read_block >= max_record && buffer_size >= slack &&
            capacity_holding_ <= buffer_size - slack,
        "an input buffer too small for its reads");
  begin_ = end_ = static_cast<std::size_t>((position % period + period / 2) % period);
  std::memset(buffer_ + end_, 0, kHeaderSize);
}

void InputWindow::Consume(const std::uint8_t* next) {
  assert(Begin() <= next && next <= End());
  begin_ = static_cast<std::size_t>(next - buffer_);
}

std::uint8_t* InputWindow::PrepareRead(const OutputBatch& batch) {
  const bool holding = !batch.Empty();
  // Each byte keeps its distance from its stream position: moves go by
  // whole multiples of the period.
  if (begin_ == end_ && !holding) {
    begin_ = end_ = end_ % period_;
  } else if (end_ + read_block_ + kHeaderSize > (holding ? capacity_holding_ : capacity_free_)) {
    const std::size_t partial = end_ - begin_;
    const std::size_t front = begin_ % period_;
    Check(!batch.Holds(buffer_ + front, buffer_ + front + partial),
          "a partial record would move over input that held output refers to");
    std::memmove(buffer_ + front, buffer_ + begin_, partial);
    begin_ = front;
    end_ = front + partial;
  }
  // After a move, a partial record shorter than max_record leaves room for
  // the read below either capacity; a longer one may not.
  Check(end_ + read_block_ + kHeaderSize <= room_, "a partial record longer than the window holds");
  std::uint8_t* const into = buffer_ + end_;
  Check(!batch.Holds(into, into + read_block_ + kHeaderSize),
        "a read would overwrite input that held output refers to");
  return into;
}

void InputWindow::Append(std::size_t bytes) {
  assert(bytes <= read_block_);
  end_ += bytes;
  std::memset(buffer_ + end_, 0, kHeaderSize);
}

}  // namespace reframe
