// SPDX-License-Identifier: MIT
#include "reframe/output_batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "reframe/filter_core.h"
#include "reframe/record_format.h"
#include "reframe/record_stage.h"
#include "reframe/stream.h"
#include "tests/records.h"
#include "tests/reference.h"

namespace reframe {
namespace {

using reframe_test::Bytes;

// Keeps every write and where in the stream each one ended, and counts the
// writes that start in the stage at another page offset than their output
// position's (the stream starting at `start`).
class RecordingSink : public ByteSink {
 public:
  int WriteAll(const Piece* pieces, std::size_t count) override {
    if (fail_next) return EIO;
    if (count == 0 || count > max_pieces) ++bad_counts;
    if (count > 0 && stage.data() <= pieces[0].data &&
        pieces[0].data < stage.data() + stage.size()) {
      const auto offset = static_cast<std::size_t>(pieces[0].data - stage.data());
      if (offset % 4096 != (start + bytes.size()) % 4096) ++misplaced_writes;
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (pieces[i].size == 0) ++empty_pieces;
      bytes.insert(bytes.end(), pieces[i].data, pieces[i].data + pieces[i].size);
    }
    write_ends.push_back(bytes.size());
    return 0;
  }

  Bytes bytes;
  std::vector<std::size_t> write_ends;
  std::size_t max_pieces = kShippedLimits.max_pieces;  // the batch's piece table
  std::span<const std::uint8_t> stage;                 // the batch's stage
  std::uint64_t start = 0;
  long misplaced_writes = 0;
  bool fail_next = false;
  long bad_counts = 0;
  long empty_pieces = 0;
};

// A batch over its own stage and piece table, with the output it was given
// kept beside it for comparison.
class BatchTest : public testing::Test {
 protected:
  static constexpr std::size_t kStage = std::size_t{256} << 10;

  void Start(std::size_t unit, std::size_t max_pieces = kShippedLimits.max_pieces,
             std::uint64_t position = 0) {
    sink_.max_pieces = max_pieces;
    sink_.stage = stage_;
    sink_.start = position;
    batch_ = std::make_unique<OutputBatch>(stage_.data(), kStage, kMaxStagedRecord, pieces_.data(),
                                           max_pieces, unit, kCopyLimit, position);
  }

  // The output record of a small record, `size` bytes long, staged as the
  // record staging does.
  void Stage(std::size_t size) {
    ASSERT_FALSE(batch_->NeedsWrite());
    std::uint8_t* const at = batch_->StageAt();
    for (std::size_t i = 0; i < size; ++i) at[i] = static_cast<std::uint8_t>(byte_(rng_));
    at[0] = kRecordMarker;
    reframe_test::PutLengthField(at + 1 + 3, size - kOutputPrefixSize);
    expected_.insert(expected_.end(), at, at + size);
    ends_.push_back(expected_.size());
    batch_->AddStaged(at + size, 1);
  }

  // A large record whose payload stays in `inputs_` until written.
  void Reference(std::size_t payload) {
    ASSERT_FALSE(batch_->NeedsWrite());
    auto record = std::make_unique<Bytes>();
    reframe_test::AppendRecord(*record, payload, rng_);
    const Bytes out = reframe_test::ReferenceReframe(*record).output;
    expected_.insert(expected_.end(), out.begin(), out.end());
    ends_.push_back(expected_.size());
    batch_->AddReference(record->data(), payload);
    inputs_.push_back(std::move(record));
  }

  // Records whose output the sink holds in full.
  std::uint64_t CompleteRecords() const {
    return static_cast<std::uint64_t>(
        std::upper_bound(ends_.begin(), ends_.end(), sink_.bytes.size()) - ends_.begin());
  }

  std::mt19937_64 rng_{5};
  std::uniform_int_distribution<int> byte_{0, 255};
  std::vector<std::uint8_t> stage_ =
      std::vector<std::uint8_t>(OutputBatch::StageBytes(kStage, kMaxStagedRecord));
  std::vector<Piece> pieces_ = std::vector<Piece>(kShippedLimits.max_pieces);
  std::unique_ptr<OutputBatch> batch_;
  std::vector<std::unique_ptr<Bytes>> inputs_;
  Bytes expected_;
  std::vector<std::size_t> ends_;  // where each record's output ends
  RecordingSink sink_;
};

// Records of random kinds and sizes go in; between them the input is ready
// (the batch writes up to a boundary) or would wait (it writes everything).
// With a unit, every write but those of WriteAll ends on a boundary of the
// stream, what is held stays short of the next boundary, and the first write
// after a WriteAll completes the unit it left part-filled. A write that
// starts with staged bytes starts them at their output position's page
// offset in the stage, the output starting 4,075 bytes into its file.
TEST_F(BatchTest, WritesEndOnUnitBoundariesWhileInputIsReady) {
  for (const std::size_t unit : {std::size_t{0}, std::size_t{64}, std::size_t{1000},
                                 std::size_t{4096}, std::size_t{65536}, kStage}) {
    SCOPED_TRACE(testing::Message() << "unit " << unit);
    sink_ = RecordingSink();
    expected_.clear();
    ends_.clear();
    Start(unit, kShippedLimits.max_pieces, 4075);
    for (int step = 0; step < 1500; ++step) {
      if (batch_->NeedsWrite()) {
        const std::size_t writes = sink_.write_ends.size();
        ASSERT_EQ(batch_->WriteFull(sink_), 0);
        if (unit != 0) {
          for (std::size_t i = writes; i < sink_.write_ends.size(); ++i) {
            EXPECT_EQ(sink_.write_ends[i] % unit, 0u) << "write " << i << " off a boundary";
          }
        }
      }
      const int kind = std::uniform_int_distribution<int>(0, 99)(rng_);
      if (kind < 60) {
        ASSERT_NO_FATAL_FAILURE(Stage(std::uniform_int_distribution<std::size_t>(9, 519)(rng_)));
      } else if (kind < 75) {
        ASSERT_NO_FATAL_FAILURE(
            Reference(std::uniform_int_distribution<std::size_t>(512, 65536)(rng_)));
      } else if (kind < 95) {
        const std::size_t writes = sink_.write_ends.size();
        ASSERT_EQ(batch_->WriteBeforeRead(sink_), 0);
        if (unit == 0) {
          EXPECT_EQ(sink_.bytes.size(), expected_.size()) << "held back with no unit";
        } else {
          for (std::size_t i = writes; i < sink_.write_ends.size(); ++i) {
            EXPECT_EQ(sink_.write_ends[i] % unit, 0u) << "write " << i << " off a boundary";
          }
          const std::size_t next_boundary = (sink_.bytes.size() / unit + 1) * unit;
          EXPECT_LT(expected_.size(), next_boundary) << "a reached boundary was not written";
        }
      } else {
        ASSERT_EQ(batch_->WriteAll(sink_), 0);
        EXPECT_EQ(sink_.bytes.size(), expected_.size());
        EXPECT_TRUE(batch_->Empty());
      }
      EXPECT_EQ(batch_->RecordsWritten(), CompleteRecords());
    }
    ASSERT_EQ(batch_->WriteAll(sink_), 0);
    EXPECT_TRUE(sink_.bytes == expected_);
    EXPECT_EQ(batch_->RecordsWritten(), ends_.size());
    EXPECT_EQ(sink_.empty_pieces, 0);
    EXPECT_EQ(sink_.bad_counts, 0);
    EXPECT_EQ(sink_.misplaced_writes, 0);
  }
}

// References of the smallest payload that is not staged fill the piece table
// fastest. Without a unit the full table forces a write; with the largest
// unit the boundary comes first. No write has more pieces than the table,
// whatever its size.
TEST_F(BatchTest, FullPieceTableIsWrittenWithinItsLimit) {
  struct Case {
    std::size_t max_pieces;
    std::size_t unit;
  };
  // The program's table, and small ones of either parity: an odd one fills
  // to its last piece, that of the output staged after the last reference.
  const Case cases[] = {{kShippedLimits.max_pieces, 0},
                        {kShippedLimits.max_pieces, kStage},
                        {7, 0},
                        {8, 0},
                        {9, 512}};
  for (const Case& c : cases) {
    const std::size_t unit = c.unit;
    SCOPED_TRACE(testing::Message() << "table " << c.max_pieces << ", unit " << unit);
    sink_ = RecordingSink();
    expected_.clear();
    ends_.clear();
    Start(unit, c.max_pieces);
    for (int i = 0; i < 3000; ++i) {
      if (batch_->NeedsWrite()) {
        ASSERT_EQ(batch_->WriteFull(sink_), 0);
      }
      ASSERT_NO_FATAL_FAILURE(Reference(kCopyLimit));
      if (i % 3 == 0 && !batch_->NeedsWrite()) {
        ASSERT_NO_FATAL_FAILURE(Stage(20));
      }
    }
    ASSERT_EQ(batch_->WriteAll(sink_), 0);
    EXPECT_TRUE(sink_.bytes == expected_);
    EXPECT_GT(sink_.write_ends.size(), 3u);
    EXPECT_EQ(sink_.bad_counts, 0);
    EXPECT_EQ(sink_.empty_pieces, 0);
    for (std::size_t i = 0; unit != 0 && i + 1 < sink_.write_ends.size(); ++i) {
      EXPECT_EQ(sink_.write_ends[i] % unit, 0u) << "write " << i << " off a boundary";
    }
  }
}

// Held pieces keep their input in use until written, and only those.
TEST_F(BatchTest, HoldsOnlyInputItStillRefersTo) {
  Start(4096);
  ASSERT_NO_FATAL_FAILURE(Reference(3000));
  ASSERT_NO_FATAL_FAILURE(Reference(3000));  // crosses the first boundary
  const Bytes& first = *inputs_[0];
  const Bytes& second = *inputs_[1];
  EXPECT_TRUE(batch_->Holds(first.data(), first.data() + first.size()));
  ASSERT_EQ(batch_->WriteBeforeRead(sink_), 0);
  ASSERT_EQ(sink_.bytes.size(), 4096u);
  EXPECT_FALSE(batch_->Holds(first.data(), first.data() + first.size()));
  EXPECT_TRUE(batch_->Holds(second.data(), second.data() + second.size()));
  // Only the payload's unwritten end is still referred to.
  const std::size_t written_of_second = 4096 - (8 + 3000);
  const std::uint8_t* payload = second.data() + kHeaderSize;
  EXPECT_FALSE(batch_->Holds(payload, payload + written_of_second - 8));
  EXPECT_TRUE(batch_->Holds(payload + written_of_second - 8, payload + 3000));
  ASSERT_EQ(batch_->WriteAll(sink_), 0);
  EXPECT_FALSE(batch_->Holds(second.data(), second.data() + second.size()));
  EXPECT_TRUE(sink_.bytes == expected_);
}

// A failed write is reported, and counts no record of what it held.
TEST_F(BatchTest, FailedWriteCountsNothingOfIt) {
  for (const std::size_t unit : {std::size_t{0}, std::size_t{4096}}) {
    SCOPED_TRACE(testing::Message() << "unit " << unit);
    sink_ = RecordingSink();
    Start(unit);
    // Past the first boundary, or twenty records without a unit.
    for (int i = 0; i < 20 && !batch_->NeedsWrite(); ++i) ASSERT_NO_FATAL_FAILURE(Stage(300));
    sink_.fail_next = true;
    EXPECT_EQ(batch_->WriteBeforeRead(sink_), EIO);
    EXPECT_EQ(batch_->RecordsWritten(), 0u);
    // The run stops there: the batch keeps nothing to write again.
    EXPECT_TRUE(batch_->Empty());
  }
}

}  // namespace
}  // namespace reframe
