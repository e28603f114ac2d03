// SPDX-License-Identifier: MIT
// Record staging held against the reference re-framer, with every run copier
// this machine executes: runs of every short size and many lengths, records
// cut at the end of the input, and stages that end anywhere.
#include "reframe/record_stage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "reframe/record_format.h"
#include "reframe/run_copy.h"
#include "tests/records.h"
#include "tests/reference.h"
#include "tests/run_copiers.h"

namespace reframe {
namespace {

using reframe_test::AppendRecord;
using reframe_test::Bytes;
using reframe_test::ReferenceReframe;

using reframe_test::CopierName;
using reframe_test::RunnableCopiers;

// An input buffer that holds `stream` followed by exactly the slack staging
// may read, so that a read further out lands outside the allocation (where
// the address sanitizer sees it).
class Input {
 public:
  explicit Input(const Bytes& stream)
      : size_(stream.size()), data_(std::make_unique<std::uint8_t[]>(stream.size() + kCopyBlock)) {
    std::copy(stream.begin(), stream.end(), data_.get());
    // As the filter leaves it: the header's worth of bytes after the input
    // cleared, and older input beyond.
    std::fill_n(data_.get() + size_, kHeaderSize, std::uint8_t{0});
    std::mt19937_64 noise(stream.size());
    for (std::size_t i = kHeaderSize; i < kCopyBlock; ++i) {
      data_[size_ + i] = static_cast<std::uint8_t>(noise());
    }
  }
  const std::uint8_t* begin() const { return data_.get(); }
  const std::uint8_t* end() const { return data_.get() + size_; }

 private:
  std::size_t size_;
  std::unique_ptr<std::uint8_t[]> data_;
};

// What StageSmall must stage from the start of `stream` into a stage whose
// bound is `room` bytes in: the complete records with payloads under
// kCopyLimit, while each starts below the bound.
struct Expected {
  std::size_t consumed = 0;
  Bytes output;
};

Expected ExpectedStage(const Bytes& stream, std::size_t room) {
  Expected e;
  std::size_t out = 0;
  while (stream.size() - e.consumed >= kHeaderSize && out < room) {
    const std::size_t payload = PayloadSizeAt(stream.data() + e.consumed);
    const std::size_t size = kHeaderSize + payload + kTrailerSize;
    if (payload >= kCopyLimit || stream.size() - e.consumed < size) break;
    e.consumed += size;
    out += size + 1;
  }
  e.output = ReferenceReframe(stream.data(), e.consumed).output;
  return e;
}

// Stages `stream` from its start with `copier`, into a stage with its bound
// `room` bytes in and exactly the slack allowed past it, and compares the
// result with the reference. StageSmall's precondition: the first record
// is complete and small, and room is not 0.
void CheckStage(const Bytes& stream, std::size_t room, RunCopier copier) {
  const Expected expected = ExpectedStage(stream, room);
  ASSERT_GT(expected.consumed, 0u) << "the case breaks StageSmall's precondition";
  const Input input(stream);
  const auto stage = std::make_unique<std::uint8_t[]>(room + kMaxStagedRecord);
  const Staged staged =
      StageSmall(input.begin(), input.end(), stage.get(), stage.get() + room, copier);
  ASSERT_EQ(static_cast<std::size_t>(staged.input_next - input.begin()), expected.consumed);
  const Bytes output(stage.get(), staged.output_end);
  EXPECT_TRUE(output == expected.output)
      << output.size() << " bytes staged, " << expected.output.size() << " expected";
  EXPECT_EQ(StagedRecords(input.begin(), stage.get(), staged),
            ReferenceReframe(stream.data(), expected.consumed).records);
}

// A stream of runs: each run `length` records of `payload` bytes, with random
// header, payload and trailer bytes, so that only the length field is shared.
Bytes Runs(const std::vector<std::pair<std::size_t, std::size_t>>& runs, std::mt19937_64& rng) {
  Bytes stream;
  for (const auto& [payload, length] : runs) {
    for (std::size_t i = 0; i < length; ++i) AppendRecord(stream, payload, rng);
  }
  return stream;
}

// The copier chosen is the first this machine runs, in the order of their
// speed; on x86-64 Linux, what the processor has is also read from the
// kernel's own description of it.
TEST(RecordStageTest, TheFastestCopierThatRunsIsChosen) {
  RunCopier first = RunCopier::kPortable;
  for (const RunCopier copier : {RunCopier::kNeon, RunCopier::kAvx2, RunCopier::kSsse3}) {
    if (CanRun(copier)) {
      first = copier;
      break;
    }
  }
  EXPECT_EQ(BestRunCopier(), first) << CopierName(BestRunCopier()) << ", not " << CopierName(first);
#if defined(__x86_64__) && defined(__linux__)
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line) && line.rfind("flags", 0) != 0) {
  }
  if (line.empty()) GTEST_SKIP() << "no flags line in /proc/cpuinfo";
  const auto has = [&](const std::string& flag) {
    return (line + " ").find(" " + flag + " ") != std::string::npos;
  };
  EXPECT_EQ(CanRun(RunCopier::kSsse3), has("ssse3"));
  EXPECT_EQ(CanRun(RunCopier::kAvx2), has("avx2"));
#endif
}

TEST(RecordStageTest, EveryHostRunsThePortableCopierAndItsOwn) {
  EXPECT_TRUE(CanRun(RunCopier::kPortable));
  EXPECT_TRUE(CanRun(BestRunCopier()));
#if defined(__aarch64__) && defined(__AARCH64EL__)
  EXPECT_TRUE(CanRun(RunCopier::kNeon));
  EXPECT_EQ(BestRunCopier(), RunCopier::kNeon);
#else
  EXPECT_FALSE(CanRun(RunCopier::kNeon));
#endif
#if !defined(__x86_64__)
  EXPECT_FALSE(CanRun(RunCopier::kSsse3));
  EXPECT_FALSE(CanRun(RunCopier::kAvx2));
#endif
  for (const RunCopier copier : RunnableCopiers())
    std::cout << "runs " << CopierName(copier) << "\n";
}

// Runs of every short size and of lengths around the copiers' groups of
// four and eight, ended by a record of another size, of the same size but a
// payload 256 bytes longer (the length field's high byte alone differs), or
// by the end of the input.
TEST(RecordStageTest, ShortRunsMatchReference) {
  const std::size_t lengths[] = {1, 2, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 31, 33, 100};
  for (const RunCopier copier : RunnableCopiers()) {
    std::mt19937_64 rng(3);
    for (std::size_t payload = 1; payload <= kMaxShortPayload + 1; ++payload) {
      for (const std::size_t length : lengths) {
        for (const std::size_t next : {std::size_t{0}, payload % 8 + 1, payload + 256}) {
          SCOPED_TRACE(testing::Message() << CopierName(copier) << ", " << length << " records of "
                                          << payload << " bytes, then " << next);
          Bytes stream = Runs({{payload, length}}, rng);
          if (next != 0) AppendRecord(stream, next, rng);
          CheckStage(stream, std::size_t{1} << 20, copier);
        }
      }
    }
  }
}

// The copier is asked for at most the records that are complete and start
// below the bound: every cut of the input and every bound in the last
// records of a run gives the same output as the reference.
TEST(RecordStageTest, RunsCutByInputEndAndStageBound) {
  for (const RunCopier copier : RunnableCopiers()) {
    std::mt19937_64 rng(5);
    for (const std::size_t payload : {std::size_t{1}, std::size_t{4}, std::size_t{8}}) {
      const Bytes run = Runs({{payload, 40}}, rng);
      const std::size_t record = kHeaderSize + payload + kTrailerSize;
      for (std::size_t cut = run.size() - 3 * record; cut <= run.size(); ++cut) {
        SCOPED_TRACE(testing::Message()
                     << CopierName(copier) << ", payload " << payload << ", input cut at " << cut);
        CheckStage(Bytes(run.begin(), run.begin() + static_cast<std::ptrdiff_t>(cut)),
                   std::size_t{1} << 20, copier);
      }
      for (std::size_t room = 1; room <= 40 * (record + 1) + 1; ++room) {
        SCOPED_TRACE(testing::Message() << CopierName(copier) << ", payload " << payload
                                        << ", stage bound at " << room);
        CheckStage(run, room, copier);
      }
    }
  }
}

// Records of 8 and 9 bytes, whose output grows most, alternating so that no
// run forms: every bound over them stops staging exactly at the first record
// that would start at or past it, away from the input's end.
TEST(RecordStageTest, EveryStageBoundOverRecordsThatGrowMost) {
  std::mt19937_64 rng(9);
  Bytes stream;
  for (std::size_t i = 0; i < 340; ++i) AppendRecord(stream, 1 + i % 2, rng);
  for (const RunCopier copier : RunnableCopiers()) {
    for (std::size_t room = 1; room <= 1500; ++room) {
      SCOPED_TRACE(testing::Message() << CopierName(copier) << ", stage bound at " << room);
      CheckStage(stream, room, copier);
      if (testing::Test::HasFailure()) return;
    }
  }
}

// After varied records, the largest record that is staged, cut short by
// each of its last bytes: only whole records are staged.
TEST(RecordStageTest, LargestSmallRecordCutAtTheEnd) {
  std::mt19937_64 rng(13);
  Bytes stream;
  for (int i = 0; i < 200; ++i) {
    AppendRecord(stream, std::uniform_int_distribution<std::size_t>(1, 64)(rng), rng);
  }
  AppendRecord(stream, kCopyLimit - 1, rng);
  for (const RunCopier copier : RunnableCopiers()) {
    for (std::size_t cut = 0; cut <= 40; ++cut) {
      SCOPED_TRACE(testing::Message() << CopierName(copier) << ", " << cut << " bytes cut off");
      CheckStage(Bytes(stream.begin(), stream.end() - static_cast<std::ptrdiff_t>(cut)),
                 std::size_t{1} << 20, copier);
    }
  }
}

// Varied sizes, with runs among them, long enough that staging runs away
// from both ends of the input and the stage, and then reaches them.
TEST(RecordStageTest, MixedStreamsMatchReference) {
  for (const RunCopier copier : RunnableCopiers()) {
    for (std::uint64_t seed = 1; seed <= 6; ++seed) {
      std::mt19937_64 rng(seed);
      std::vector<std::pair<std::size_t, std::size_t>> runs;
      const std::size_t largest = seed % 2 == 0 ? 64 : 511;
      while (runs.size() < 3000) {
        const std::size_t payload = std::uniform_int_distribution<std::size_t>(1, largest)(rng);
        const std::size_t length = std::uniform_int_distribution<int>(0, 5)(rng) == 0
                                       ? std::uniform_int_distribution<std::size_t>(2, 30)(rng)
                                       : 1;
        runs.emplace_back(payload, length);
      }
      Bytes stream = Runs(runs, rng);
      // A large record ends what is staged on every third seed; otherwise
      // the input ends in the middle of a record.
      if (seed % 3 == 0) {
        AppendRecord(stream, kCopyLimit, rng);
      } else {
        stream.erase(stream.end() - 3, stream.end());
      }
      for (const std::size_t room :
           {std::size_t{1} << 22, std::size_t{65536}, std::size_t{700}, std::size_t{20}}) {
        SCOPED_TRACE(testing::Message()
                     << CopierName(copier) << ", seed " << seed << ", room " << room);
        CheckStage(stream, room, copier);
      }
    }
  }
}

// The copier alone: the run ends where the length field changes (in its
// high byte alone, here), where the input ends, or before the first record
// that would start at or past the bound, whatever the other bytes hold.
TEST(RecordStageTest, CopyShortRunStopsAtFieldInputEndOrBound) {
  for (const RunCopier copier : RunnableCopiers()) {
    std::mt19937_64 rng(11);
    for (std::size_t payload = 1; payload <= kMaxShortPayload; ++payload) {
      const std::size_t record = kHeaderSize + payload + kTrailerSize;
      for (const std::size_t length : {std::size_t{1}, std::size_t{6}, std::size_t{21}}) {
        const Bytes stream = Runs({{payload, length}, {payload + 256, 1}, {payload, 9}}, rng);
        for (const std::size_t cut : {length, std::size_t{1}, length / 2 + 1}) {
          // The input ends after `cut` records and a part of the next, or
          // the stage's bound falls inside the output of record `cut`.
          for (const bool by_input : {true, false}) {
            SCOPED_TRACE(testing::Message() << CopierName(copier) << ", " << length
                                            << " records of " << payload << " bytes, cut at " << cut
                                            << (by_input ? " by the input" : " by the bound"));
            const Bytes head(
                stream.begin(),
                stream.begin() + static_cast<std::ptrdiff_t>(by_input ? cut * record + record - 1
                                                                      : stream.size()));
            const Input input(head);
            const std::size_t room = by_input ? std::size_t{1} << 20 : (cut - 1) * (record + 1) + 1;
            const auto stage = std::make_unique<std::uint8_t[]>(room + kMaxStagedRecord);
            const std::size_t copied =
                CopyShortRun(copier, input.begin(), input.end(), stage.get(), stage.get() + room);
            ASSERT_EQ(copied, cut);
            const Bytes output(stage.get(), stage.get() + copied * (record + 1));
            EXPECT_TRUE(output == ReferenceReframe(stream.data(), cut * record).output);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace reframe
