// SPDX-License-Identifier: MIT
#include "reframe/input_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "reframe/filter_core.h"
#include "reframe/output_batch.h"
#include "reframe/record_format.h"
#include "reframe/record_stage.h"
#include "reframe/stream.h"
#include "tests/records.h"
#include "tests/reference.h"

namespace reframe {
namespace {

using reframe_test::Bytes;

constexpr std::size_t kUnit = 4096;
constexpr std::size_t kRead = kMaxInputRecordSize;
constexpr std::size_t kSlack = kCopyBlock;
constexpr std::size_t kBufferSize =
    InputWindow::BufferSize(kMaxInputRecordSize, kRead, kUnit, kSlack);

// A window and a batch over buffers of their own, as the filter sets them up
// for a sink with a small unit.
class WindowTest : public testing::Test {
 protected:
  // Reads `bytes` from `data` into the window, as a source would.
  void Read(const std::uint8_t* data, std::size_t bytes) {
    std::uint8_t* const into = window_.PrepareRead(batch_);
    std::memcpy(into, data, bytes);
    window_.Append(bytes);
  }

  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(kBufferSize, 0xEE);
  std::vector<std::uint8_t> stage_ =
      std::vector<std::uint8_t>(OutputBatch::StageBytes(kUnit, kMaxStagedRecord));
  std::vector<Piece> pieces_ = std::vector<Piece>(kShippedLimits.max_pieces);
  InputWindow window_{buffer_.data(), kBufferSize, kSlack, kMaxInputRecordSize, kRead, kUnit};
  OutputBatch batch_{
      stage_.data(), kUnit,     kMaxStagedRecord, pieces_.data(), kShippedLimits.max_pieces,
      kUnit,         kCopyLimit};
};

// Unparsed input survives the move to the front whole, and the bytes after
// it read as zeros whatever the buffer held there.
TEST_F(WindowTest, PartialRecordMovesToTheFrontIntactWithClearedBytesAfterIt) {
  std::mt19937_64 rng(3);
  Bytes input(kRead);
  for (std::uint8_t& b : input) b = static_cast<std::uint8_t>(rng());
  std::size_t moves = 0;
  for (int i = 0; i < 20; ++i) {
    const std::uint8_t* const before = window_.Begin();
    Read(input.data(), kRead);
    if (window_.Begin() < before) ++moves;
    if (i > 0) {
      // The 100 bytes left unparsed by the last round, then this read.
      ASSERT_EQ(window_.End() - window_.Begin(), static_cast<std::ptrdiff_t>(100 + kRead));
      ASSERT_TRUE(std::equal(window_.Begin(), window_.Begin() + 100, input.end() - 100)) << i;
    }
    for (std::size_t k = 0; k < kHeaderSize; ++k) ASSERT_EQ(window_.End()[k], 0) << k;
    // All but the last 100 bytes are parsed; those stay for the next read.
    window_.Consume(window_.End() - 100);
  }
  EXPECT_GT(moves, 0u) << "the window never moved its input to the front";
}

// A read, or a move of a partial record, that would overwrite input the batch
// still refers to stops the process instead of writing wrong bytes: here the
// batch holds records that a change to the holding policy left behind.
TEST_F(WindowTest, ReadOverHeldInputStopsTheProcess) {
  std::mt19937_64 rng(5);
  Bytes record;
  reframe_test::AppendRecord(record, 1000, rng);
  std::uint8_t* const into = window_.PrepareRead(batch_);
  std::memcpy(into, record.data(), record.size());
  // Held, but never appended: the next read goes over it.
  batch_.AddReference(into, 1000);
  EXPECT_DEATH(window_.PrepareRead(batch_),
               "reframe: internal error: a read would overwrite input that held output");
}

TEST_F(WindowTest, MoveOverHeldInputStopsTheProcess) {
  std::mt19937_64 rng(6);
  Bytes record;
  reframe_test::AppendRecord(record, 1000, rng);
  Read(record.data(), record.size());
  batch_.AddReference(window_.Begin(), 1000);
  window_.Consume(window_.End());
  // Reads go on until the next one no longer fits, and 2000 bytes of a
  // partial record move to the front, where the held record lies.
  const Bytes filler(kRead, 0);
  const auto read_on = [&] {
    for (int i = 0; i < 100; ++i) {
      Read(filler.data(), kRead);
      window_.Consume(window_.End() - 2000);
    }
  };
  EXPECT_DEATH(read_on(), "reframe: internal error: a partial record would move over input");
}

// A partial record longer than the window's largest record stops the process
// at the read that would no longer fit, rather than read past the buffer:
// here a window for records of up to 100 bytes, and one that never ends.
TEST(WindowLimitsDeathTest, PartialRecordLongerThanTheLargestStopsTheProcess) {
  constexpr std::size_t kLargest = 100;
  constexpr std::size_t kSize = InputWindow::BufferSize(kLargest, kLargest, 0, kSlack);
  std::vector<std::uint8_t> buffer(kSize);
  std::vector<std::uint8_t> stage(OutputBatch::StageBytes(kUnit, kMaxStagedRecord));
  std::vector<Piece> pieces(kShippedLimits.max_pieces);
  InputWindow window(buffer.data(), kSize, kSlack, kLargest, kLargest, 0);
  OutputBatch batch(stage.data(), kUnit, kMaxStagedRecord, pieces.data(), kShippedLimits.max_pieces,
                    0, kCopyLimit);
  const auto read_on = [&] {
    // More reads than the whole buffer holds.
    for (std::size_t i = 0; i <= kSize / kLargest; ++i) {
      std::memset(window.PrepareRead(batch), 0xFF, kLargest);
      window.Append(kLargest);
    }
  };
  EXPECT_DEATH(read_on(), "reframe: internal error: a partial record longer than the window holds");
}

}  // namespace
}  // namespace reframe
