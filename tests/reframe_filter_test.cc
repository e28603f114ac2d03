// SPDX-License-Identifier: MIT
#include "reframe/reframe_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "reframe/filter_core.h"
#include "reframe/record_format.h"
#include "reframe/run_copy.h"
#include "reframe/stream.h"
#include "tests/records.h"
#include "tests/reference.h"
#include "tests/run_copiers.h"

namespace reframe {
namespace {

using reframe_test::Bytes;
using reframe_test::CompleteOutputRecords;
using reframe_test::Concat;
using reframe_test::Head;
using reframe_test::PrefixOfRecords;
using reframe_test::Record;
using reframe_test::ReferenceReframe;

class MemorySink : public ByteSink {
 public:
  // Fails the write call numbered `fail_at` (from 0) with EIO; -1 never fails.
  // A `unit` other than 0 is announced as the sink's write unit.
  explicit MemorySink(long fail_at = -1, std::size_t unit = 0) : fail_at_(fail_at), unit_(unit) {}

  int WriteAll(const Piece* pieces, std::size_t count) override {
    if (calls_++ == fail_at_) {
      if (watch_reads != nullptr) reads_at_failure = *watch_reads;
      return EIO;
    }
    for (std::size_t i = 0; i < count; ++i) {
      bytes.insert(bytes.end(), pieces[i].data, pieces[i].data + pieces[i].size);
    }
    if (unit_ != 0 && bytes.size() % unit_ != 0) ++odd_writes;
    return 0;
  }
  std::size_t WriteUnit() const override { return unit_; }

  Bytes bytes;
  const long* watch_reads = nullptr;
  long reads_at_failure = -1;
  long odd_writes = 0;  // writes that did not end on a unit boundary of the stream
  long calls() const { return calls_; }

 private:
  long fail_at_;
  std::size_t unit_;
  long calls_ = 0;
};

// What the source answers when the filter asks whether more input waits.
enum class Waiting { kNever, kAlways, kRandom };

// How a read error reaches the filter: in a read of its own once the bytes
// before it are out, or in the read that delivers the last of them.
enum class ErrorArrives { kAlone, kWithLastBytes };

// Hands out `data` in pieces of random size (up to `max_piece`), optionally
// failing with EIO once `fail_after` bytes are out. Asked for ready input, it
// has some (or knows the end) as `waiting` says.
//
// Before a read that may wait (every Read), it checks that the sink already
// holds the output of every complete record delivered so far: nothing may be
// held back while the filter waits for input. Before a read of ready input,
// it checks that every write since the last read ended on a boundary of the
// sink's unit, counted from the start of the stream. Each check reports only
// its first failure in a run: a fault that breaks it at every read must not
// bury the report in millions of lines.
class MemorySource : public ByteSource {
 public:
  MemorySource(const Bytes& data, std::size_t max_piece, std::uint64_t seed, MemorySink& sink,
               std::size_t fail_after = SIZE_MAX, Waiting waiting = Waiting::kNever,
               ErrorArrives error_arrives = ErrorArrives::kAlone)
      : data_(data),
        max_piece_(max_piece),
        rng_(seed),
        sink_(sink),
        fail_after_(fail_after),
        waiting_(waiting),
        error_arrives_(error_arrives) {}

  ReadResult Read(std::uint8_t* buffer, std::size_t capacity) override {
    return Deliver(buffer, capacity, false);
  }

  ReadResult ReadReady(std::uint8_t* buffer, std::size_t capacity) override {
    const bool ready = waiting_ == Waiting::kAlways ||
                       (waiting_ == Waiting::kRandom && std::bernoulli_distribution(0.5)(rng_));
    if (!ready) return {0, 0, true};
    return Deliver(buffer, capacity, true);
  }

  long reads = 0;
  long ready_reads = 0;  // reads of ready input, while the filter held output

 private:
  ReadResult Deliver(std::uint8_t* buffer, std::size_t capacity, bool ready) {
    EXPECT_GT(capacity, 0u);
    ++reads;
    // The output size of the complete records delivered so far; the tests
    // compare the bytes themselves at the end.
    const std::size_t expected_size = complete_output_.Advance(data_.data(), at_);
    if (ready) {
      ++ready_reads;
      if (sink_.odd_writes != 0 && !reported_odd_write_) {
        reported_odd_write_ = true;
        ADD_FAILURE() << "a write off the unit boundaries while input waited, before read " << reads
                      << " (first of this run)";
      }
    } else if (sink_.bytes.size() != expected_size && !reported_held_) {
      reported_held_ = true;
      ADD_FAILURE() << "output held back at read " << reads << ": " << sink_.bytes.size() << " of "
                    << expected_size << " bytes written (first of this run)";
    }
    sink_.odd_writes = 0;
    if (at_ >= fail_after_) return {0, EIO};
    const std::size_t limit = std::min({capacity, data_.size() - at_, fail_after_ - at_});
    std::size_t n = limit == 0 ? 0
                               : std::uniform_int_distribution<std::size_t>(
                                     1, std::min(limit, max_piece_))(rng_);
    if (error_arrives_ == ErrorArrives::kWithLastBytes && fail_after_ - at_ <= limit &&
        fail_after_ - at_ <= max_piece_) {
      n = fail_after_ - at_;  // the rest before the error, in one read with it
    }
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(at_), n, buffer);
    at_ += n;
    if (at_ == fail_after_ && n > 0 && error_arrives_ == ErrorArrives::kWithLastBytes) {
      return {n, EIO};
    }
    return {n, 0};
  }

  const Bytes& data_;
  std::size_t max_piece_;
  std::mt19937_64 rng_;
  MemorySink& sink_;
  std::size_t fail_after_;
  Waiting waiting_;
  ErrorArrives error_arrives_;
  std::size_t at_ = 0;
  reframe_test::CompleteOutput complete_output_;
  bool reported_held_ = false;
  bool reported_odd_write_ = false;
};

// The tests of the whole filter run with every copier this machine executes,
// so that each path is tested on every host that has it.
using reframe_test::CopierName;
using reframe_test::RunnableCopiers;

FilterResult RunOver(const Bytes& input, std::size_t max_piece, MemorySink& sink,
                     std::uint64_t seed = 1, RunCopier copier = BestRunCopier()) {
  MemorySource source(input, max_piece, seed, sink);
  Reframer reframer(copier);
  return reframer.Run(source, sink);
}

TEST(ReframerTest, FixedCases) {
  const Bytes one = Record({0xA0, 0xA1, 0xA2, 0x00, 0x00}, {0x5A}, {0xE0, 0xE1});
  const Bytes one_out = {0x01, 0xA0, 0xA1, 0xA2, 0x00, 0x00, 0xE0, 0xE1, 0x5A};
  // Every field holds the marker's value and other awkward bytes.
  const Bytes odd = Record({0x01, 0x00, 0x01, 0x02, 0x00}, {0x01, 0x00, 0x0A}, {0x01, 0x01});
  const Bytes odd_out = {0x01, 0x01, 0x00, 0x01, 0x02, 0x00, 0x01, 0x01, 0x01, 0x00, 0x0A};
  Bytes big_payload(65536);
  for (std::size_t i = 0; i < big_payload.size(); ++i)
    big_payload[i] = static_cast<std::uint8_t>(i * 7);
  const Bytes big = Record({1, 2, 3, 0xFF, 0xFF}, big_payload, {8, 9});
  const Bytes big_out = Concat({{0x01, 1, 2, 3, 0xFF, 0xFF, 8, 9}, big_payload});
  const Bytes mid = Record({4, 5, 6, 0x02, 0x01}, Bytes(259, 0x77), {0x0D, 0x0A});
  const Bytes mid_out = Concat({{0x01, 4, 5, 6, 0x02, 0x01, 0x0D, 0x0A}, Bytes(259, 0x77)});

  struct Case {
    const char* name;
    Bytes input;
    Bytes output;
    std::uint64_t records;
  };
  const Case cases[] = {
      {"empty", {}, {}, 0},
      {"one byte", {0x00}, {}, 0},
      {"four bytes", {0, 0, 0, 0}, {}, 0},
      {"smallest record", one, one_out, 1},
      {"marker values carried", odd, odd_out, 1},
      {"length 0x0102", mid, mid_out, 1},
      {"record then three bytes", Concat({one, {1, 2, 3}}), one_out, 1},
      {"cut inside header", Concat({one, Head(odd, 4)}), one_out, 1},
      {"cut inside payload", Concat({one, Head(mid, 100)}), one_out, 1},
      {"cut after first trailer byte", Concat({one, Head(mid, mid.size() - 1)}), one_out, 1},
      {"largest then small", Concat({big, one, mid, odd}),
       Concat({big_out, one_out, mid_out, odd_out}), 4},
      {"small then largest", Concat({one, big, big}), Concat({one_out, big_out, big_out}), 3},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 30}) {
      SCOPED_TRACE(testing::Message() << c.name << ", pieces up to " << piece);
      MemorySink sink;
      const FilterResult result = RunOver(c.input, piece, sink);
      EXPECT_EQ(result.status, FilterStatus::kOk);
      EXPECT_EQ(result.records, c.records);
      EXPECT_TRUE(sink.bytes == c.output) << sink.bytes.size() << " bytes written";
    }
  }
}

TEST(ReframerTest, RandomStreamsMatchReferenceWithEveryCopier) {
  for (const RunCopier copier : RunnableCopiers()) {
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
      std::mt19937_64 rng(seed);
      const int records = std::uniform_int_distribution<int>(0, 60)(rng);
      const Bytes input = reframe_test::RandomStream(rng, records, seed % 2 == 0);
      const std::size_t pieces[] = {1, 7, 4096, 70000, std::size_t{1} << 30};
      const std::size_t max_piece = pieces[seed % 5];
      SCOPED_TRACE(testing::Message() << "copier " << CopierName(copier) << ", seed " << seed
                                      << ", pieces up to " << max_piece);
      MemorySink sink;
      const FilterResult result = RunOver(input, max_piece, sink, seed, copier);
      const auto expected = ReferenceReframe(input);
      EXPECT_EQ(result.status, FilterStatus::kOk);
      EXPECT_EQ(result.records, expected.records);
      EXPECT_TRUE(sink.bytes == expected.output);
    }
  }
}

TEST(ReframerTest, ManySmallRecordsInOneReadFillEveryBuffer) {
  // Far more records than one stage or one gather write holds, in one piece:
  // long runs of one size, tiny and not, and sizes that change every record.
  std::mt19937_64 rng(7);
  Bytes input;
  for (const std::size_t size : {1u, 16u, 17u, 64u, 65u, 511u}) {
    for (int i = 0; i < 40000; ++i) reframe_test::AppendRecord(input, size, rng);
  }
  for (std::size_t i = 0; i < 200000; ++i) {
    reframe_test::AppendRecord(input, i % 3 == 0 ? 600 : 1 + i % 40, rng);
  }
  const auto expected = ReferenceReframe(input);
  for (const RunCopier copier : RunnableCopiers()) {
    for (std::size_t max_piece : {std::size_t{1} << 30, std::size_t{100000}}) {
      SCOPED_TRACE(testing::Message()
                   << "copier " << CopierName(copier) << ", pieces up to " << max_piece);
      MemorySink sink;
      const FilterResult result = RunOver(input, max_piece, sink, 1, copier);
      EXPECT_EQ(result.status, FilterStatus::kOk);
      EXPECT_EQ(result.records, expected.records);
      EXPECT_TRUE(sink.bytes == expected.output);
    }
  }
}

TEST(ReframerDeathTest, RefusesACopierThisMachineCannotRun) {
  for (const RunCopier copier : kAllRunCopiers) {
    if (CanRun(copier)) continue;
    SCOPED_TRACE(testing::Message() << "copier " << CopierName(copier));
    EXPECT_DEATH(Reframer{copier}, "reframe: internal error: a run copier that this machine");
    return;
  }
  GTEST_SKIP() << "this machine runs every copier";
}

// A core whose limits break what it relies on stops at its construction,
// before a read could run past its buffer or a write past its piece table:
// among them limits whose buffer sizes would wrap into small ones.
TEST(ReframerDeathTest, RefusesLimitsTheCoreCannotKeep) {
  struct Case {
    const char* name;
    CoreLimits limits;
    const char* message;
  };
  constexpr char kReads[] = "reframe: internal error: core limits whose reads cannot hold";
  constexpr char kTable[] = "reframe: internal error: core limits whose full piece table";
  constexpr char kWrap[] = "reframe: internal error: core limits whose buffer sizes would wrap";
  constexpr std::size_t kRecord = kHeaderSize + 1024 + kTrailerSize;
  const Case cases[] = {
      {"reads shorter than the largest record", {kRecord, kRecord - 1, 2048, 12, 64}, kReads},
      {"records longer than the format's",
       {kMaxInputRecordSize + 1, kMaxInputRecordSize + 1, 2048, 12, 64},
       kReads},
      {"records shorter than the format's", {kMinInputRecordSize - 1, 4096, 2048, 12, 64}, kReads},
      {"a piece table whose references cannot fill the stage",
       {kRecord, 4096, 2048, 7, 64},
       kTable},
      {"a piece table of three", {kRecord, 4096, 2048, 3, 64}, kTable},
      {"no stage", {kRecord, 4096, 0, 12, 64}, kTable},
      {"reads near SIZE_MAX", {kRecord, SIZE_MAX - 100, 2048, 12, 64}, kWrap},
      {"reads one past the largest limit", {kRecord, kLargestLimit + 1, 2048, 12, 64}, kWrap},
      {"a stage near SIZE_MAX", {kRecord, 4096, SIZE_MAX - 100, 12, 64}, kWrap},
      {"a piece table near SIZE_MAX", {kRecord, 4096, 2048, SIZE_MAX / 2, 64}, kWrap},
      {"no placement period", {kRecord, 4096, 2048, 12, 0}, kWrap},
      {"a placement period near SIZE_MAX", {kRecord, 4096, 2048, 12, SIZE_MAX - 100}, kWrap},
      {"a placement period that does not divide a page",
       {kRecord, 4096, 2048, 12, 3},
       "reframe: internal error: core limits whose placement period does not divide"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(LimitedReframer{c.limits}, c.message);
  }
}

// Sinks with and without a write unit, and sources that say more input waits
// never, always or at random. A unit above the stage size is not aligned to.
struct Policy {
  std::size_t unit;
  Waiting waiting;
};
constexpr Policy kPolicies[] = {
    {0, Waiting::kNever},
    {0, Waiting::kAlways},
    {64, Waiting::kAlways},
    {1000, Waiting::kRandom},
    {4096, Waiting::kAlways},
    {65536, Waiting::kNever},
    {65536, Waiting::kRandom},
    {65536, Waiting::kAlways},
    {Reframer::kStageSize, Waiting::kAlways},
    {Reframer::kStageSize + 1, Waiting::kAlways},
};

std::string Describe(const Policy& policy) {
  static constexpr const char* kWaiting[] = {"never", "always", "at random"};
  return "unit " + std::to_string(policy.unit) + ", input waits " +
         kWaiting[static_cast<int>(policy.waiting)];
}

// While input waits, writes to a sink with a unit end on its boundaries; the
// rest is written before a read that would wait and at the end, and what the
// source checks holds at every read.
TEST(ReframerTest, WriteUnitsAndWaitingInput) {
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    std::mt19937_64 rng(seed);
    const int records = std::uniform_int_distribution<int>(1, 60)(rng);
    const Bytes input = reframe_test::RandomStream(rng, records, seed % 2 == 0);
    const auto expected = ReferenceReframe(input);
    const std::size_t pieces[] = {7, 4096, 70000, std::size_t{1} << 30};
    for (const Policy& policy : kPolicies) {
      const std::size_t max_piece = pieces[(seed + policy.unit) % 4];
      SCOPED_TRACE(testing::Message() << "seed " << seed << ", pieces up to " << max_piece << ", "
                                      << Describe(policy));
      MemorySink sink(-1, policy.unit);
      MemorySource source(input, max_piece, seed, sink, SIZE_MAX, policy.waiting);
      Reframer reframer;
      const FilterResult result = reframer.Run(source, sink);
      EXPECT_EQ(result.status, FilterStatus::kOk);
      EXPECT_EQ(result.records, expected.records);
      EXPECT_TRUE(sink.bytes == expected.output) << sink.bytes.size() << " bytes written";
      const bool aligned = policy.unit > 0 && policy.unit <= Reframer::kStageSize;
      if (!aligned) {
        EXPECT_EQ(source.ready_reads, 0) << "output held back with no unit to align to";
      } else if (policy.waiting == Waiting::kAlways && expected.records > 0) {
        EXPECT_GT(source.ready_reads, 0) << "the filter never asked whether input waited";
      }
    }
  }
}

// A source that answers only Read leaves ReadReady to ByteSource, which
// always says a read would wait: the filter then writes everything it holds
// before each read, whatever the sink's unit, and loses nothing.
TEST(ReframerTest, SourceWithoutReadyAnswersIsWrittenBeforeEveryRead) {
  class ReadOnlySource : public ByteSource {
   public:
    explicit ReadOnlySource(MemorySource& source) : source_(source) {}
    ReadResult Read(std::uint8_t* buffer, std::size_t capacity) override {
      return source_.Read(buffer, capacity);
    }

   private:
    MemorySource& source_;
  };
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    std::mt19937_64 rng(seed);
    const Bytes input = reframe_test::RandomStream(rng, 40, seed % 2 == 0);
    const auto expected = ReferenceReframe(input);
    for (const std::size_t unit : {std::size_t{0}, std::size_t{4096}, std::size_t{65536}}) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << ", unit " << unit);
      MemorySink sink(-1, unit);
      // Asked for ready input, this one would always have some; it is never
      // asked, as the source above hides it.
      MemorySource memory(input, 5000, seed, sink, SIZE_MAX, Waiting::kAlways);
      ReadOnlySource source(memory);
      Reframer reframer;
      const FilterResult result = reframer.Run(source, sink);
      EXPECT_EQ(result.status, FilterStatus::kOk);
      EXPECT_EQ(result.records, expected.records);
      EXPECT_TRUE(sink.bytes == expected.output) << sink.bytes.size() << " bytes written";
      EXPECT_EQ(memory.ready_reads, 0);
      EXPECT_GT(memory.reads, 1);
    }
  }
}

// Every complete record read before the error is written, then the error is
// reported, whether it comes in a read of its own or with the last bytes.
TEST(ReframerTest, ReadErrorKeepsEarlierRecordsAndReportsError) {
  for (std::uint64_t seed = 1; seed <= 10; ++seed) {
    std::mt19937_64 rng(seed);
    const Bytes input = reframe_test::RandomStream(rng, 20, false);
    const std::size_t fail_after = std::uniform_int_distribution<std::size_t>(0, input.size())(rng);
    const auto expected = ReferenceReframe(input.data(), fail_after);
    // Output held back for a unit is written before the error is reported.
    for (const Policy& policy : {kPolicies[0], kPolicies[4], kPolicies[7]}) {
      for (const ErrorArrives arrives : {ErrorArrives::kAlone, ErrorArrives::kWithLastBytes}) {
        SCOPED_TRACE(testing::Message()
                     << "seed " << seed << ", failing after " << fail_after << ", "
                     << Describe(policy) << ", error arrives with the last bytes: "
                     << (arrives == ErrorArrives::kWithLastBytes));
        MemorySink sink(-1, policy.unit);
        MemorySource source(input, 5000, seed, sink, fail_after, policy.waiting, arrives);
        Reframer reframer;
        const FilterResult result = reframer.Run(source, sink);
        EXPECT_EQ(result.status, FilterStatus::kReadError);
        EXPECT_EQ(result.error, EIO);
        EXPECT_EQ(result.records, expected.records);
        EXPECT_TRUE(sink.bytes == expected.output);
      }
    }
  }
}

// The smallest case: one read brings a whole record and the error at once.
TEST(ReframerTest, RecordDeliveredWithAReadErrorIsWritten) {
  class RecordThenErrorSource : public ByteSource {
   public:
    explicit RecordThenErrorSource(const Bytes& record) : record_(record) {}
    ReadResult Read(std::uint8_t* buffer, std::size_t capacity) override {
      if (++reads > 1 || capacity < record_.size()) return {0, 0};
      std::copy(record_.begin(), record_.end(), buffer);
      return {record_.size(), EIO};
    }
    int reads = 0;

   private:
    const Bytes& record_;
  };
  const Bytes record = Record({1, 2, 3, 4, 0}, {10, 11, 12, 13, 14}, {0xCA, 0xFE});
  ASSERT_EQ(record.size(), 12u);
  MemorySink sink;
  RecordThenErrorSource source(record);
  Reframer reframer;
  const FilterResult result = reframer.Run(source, sink);
  EXPECT_EQ(result.status, FilterStatus::kReadError);
  EXPECT_EQ(result.error, EIO);
  EXPECT_EQ(result.records, 1u);
  EXPECT_TRUE(sink.bytes == ReferenceReframe(record).output);
  EXPECT_EQ(source.reads, 1) << "read on after the error";
}

TEST(ReframerTest, WriteErrorStopsAtOnce) {
  std::mt19937_64 rng(3);
  const Bytes input = reframe_test::RandomStream(rng, 50, false);
  const Bytes expected = ReferenceReframe(input).output;
  for (const Policy& policy : {kPolicies[0], kPolicies[4], kPolicies[7]}) {
    for (long fail_at : {0L, 1L, 5L}) {
      SCOPED_TRACE(testing::Message() << "failing write " << fail_at << ", " << Describe(policy));
      MemorySink sink(fail_at, policy.unit);
      MemorySource source(input, 1000, 3, sink, SIZE_MAX, policy.waiting);
      sink.watch_reads = &source.reads;
      Reframer reframer;
      const FilterResult result = reframer.Run(source, sink);
      EXPECT_EQ(result.status, FilterStatus::kWriteError);
      EXPECT_EQ(result.error, EIO);
      EXPECT_EQ(sink.calls(), fail_at + 1) << "wrote again after a failed write";
      EXPECT_EQ(source.reads, sink.reads_at_failure) << "read again after a failed write";
      // What was written is the start of the output, and the records counted
      // are exactly those it holds in full; writes in units may end inside a
      // record.
      EXPECT_TRUE(std::equal(sink.bytes.begin(), sink.bytes.end(), expected.begin()));
      EXPECT_EQ(result.records, CompleteOutputRecords(sink.bytes));
      if (policy.unit == 0) {
        EXPECT_EQ(sink.bytes.size(), PrefixOfRecords(input, result.records) + result.records);
      }
    }
  }
}

TEST(ReframerTest, ReusableAcrossRuns) {
  Reframer reframer;
  for (std::uint64_t seed = 1; seed <= 3; ++seed) {
    std::mt19937_64 rng(seed);
    const Bytes input = reframe_test::RandomStream(rng, 10, true);
    MemorySink sink;
    MemorySource source(input, 9999, seed, sink);
    const FilterResult result = reframer.Run(source, sink);
    EXPECT_EQ(result.status, FilterStatus::kOk);
    EXPECT_TRUE(sink.bytes == ReferenceReframe(input).output);
  }
}

// Writes given input into the buffer as a hostile source may: before each read
// it fills the whole buffer the filter offered with poison, then copies its
// bytes. Output held back that still referred to input in that buffer would
// come out poisoned. Input is always ready, so output is held whenever it can
// be.
//
// Poisoning 256 KiB for every 1-byte read would take minutes, so a buffer
// that continues the last one is poisoned only where it is new, plus its first
// bytes, which the filter clears after a read; one that does not continue it
// is poisoned whole.
class PoisoningSource : public ByteSource {
 public:
  static constexpr std::uint8_t kPoison = 0xA5;

  PoisoningSource(const Bytes& data, std::size_t max_piece) : data_(data), max_piece_(max_piece) {}

  ReadResult Read(std::uint8_t* buffer, std::size_t capacity) override {
    Poison(buffer, capacity);
    const std::size_t n = std::min({capacity, max_piece_, data_.size() - at_});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(at_), n, buffer);
    at_ += n;
    next_ = buffer + n;
    return {n, 0};
  }
  ReadResult ReadReady(std::uint8_t* buffer, std::size_t capacity) override {
    return Read(buffer, capacity);
  }

 private:
  void Poison(std::uint8_t* buffer, std::size_t capacity) {
    std::uint8_t* const end = buffer + capacity;
    if (buffer != next_ || std::less<>()(poisoned_end_, buffer)) {
      std::fill(buffer, end, kPoison);
      poisoned_end_ = end;
      return;
    }
    std::fill(buffer, std::min(end, buffer + 64), kPoison);
    if (std::less<>()(poisoned_end_, end)) {
      std::fill(poisoned_end_, end, kPoison);
      poisoned_end_ = end;
    }
  }

  const Bytes& data_;
  std::size_t max_piece_;
  std::size_t at_ = 0;
  std::uint8_t* next_ = nullptr;  // where a read continuing the last would go
  std::uint8_t* poisoned_end_ = nullptr;
};

// Keeps what it is given, checking each write's pieces as it goes.
class CheckingSink : public ByteSink {
 public:
  explicit CheckingSink(std::size_t unit) : unit_(unit) {}

  int WriteAll(const Piece* pieces, std::size_t count) override {
    if (count == 0 || count > kShippedLimits.max_pieces) ++bad_counts;
    for (std::size_t i = 0; i < count; ++i) {
      if (pieces[i].size == 0) ++empty_pieces;
      bytes.insert(bytes.end(), pieces[i].data, pieces[i].data + pieces[i].size);
    }
    ++writes;
    return 0;
  }
  std::size_t WriteUnit() const override { return unit_; }

  Bytes bytes;
  long writes = 0;
  long bad_counts = 0;
  long empty_pieces = 0;

 private:
  std::size_t unit_;
};

TEST(ReframerTest, HeldOutputNeverRefersToInputThatAReadOverwrites) {
  std::mt19937_64 rng(11);
  struct Stream {
    const char* name;
    Bytes input;
  };
  Stream streams[] = {
      {"65,536-byte payloads", {}}, {"512-byte payloads", {}}, {"1 and 65,536 alternating", {}}};
  // Each is long enough for the input to move to the front of the buffer
  // while output is held, at the largest unit too.
  for (int i = 0; i < 20; ++i) reframe_test::AppendRecord(streams[0].input, 65536, rng);
  for (int i = 0; i < 2600; ++i) reframe_test::AppendRecord(streams[1].input, 512, rng);
  for (int i = 0; i < 40; ++i) {
    reframe_test::AppendRecord(streams[2].input, i % 2 == 0 ? 1 : 65536, rng);
  }
  const std::size_t units[] = {4096, 65536, Reframer::kStageSize, Reframer::kStageSize + 1};
  const std::size_t reads[] = {SIZE_MAX, 1, kMaxInputRecordSize - 1};
  for (const Stream& stream : streams) {
    const auto expected = ReferenceReframe(stream.input);
    for (const std::size_t unit : units) {
      for (const std::size_t read : reads) {
        SCOPED_TRACE(testing::Message()
                     << stream.name << ", unit " << unit << ", reads of up to " << read);
        CheckingSink sink(unit);
        PoisoningSource source(stream.input, read);
        Reframer reframer;
        const FilterResult result = reframer.Run(source, sink);
        EXPECT_EQ(result.status, FilterStatus::kOk);
        EXPECT_EQ(result.records, expected.records);
        EXPECT_TRUE(sink.bytes == expected.output) << sink.bytes.size() << " bytes written";
        EXPECT_EQ(sink.empty_pieces, 0);
        EXPECT_EQ(sink.bad_counts, 0) << "a write of no pieces, or of more than the table holds";
      }
    }
  }
}

}  // namespace
}  // namespace reframe
