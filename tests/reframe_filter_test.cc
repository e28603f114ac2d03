#include "reframe/reframe_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include "tests/reference.h"

namespace reframe {
namespace {

using reframe_test::Bytes;
using reframe_test::ReferenceReframe;

class MemorySink : public ByteSink {
 public:
  // Fails the write call numbered `fail_at` (from 0) with EIO; -1 never fails.
  explicit MemorySink(long fail_at = -1) : fail_at_(fail_at) {}

  int WriteAll(const Piece* pieces, std::size_t count) override {
    if (calls_++ == fail_at_) {
      if (watch_reads != nullptr) reads_at_failure = *watch_reads;
      return EIO;
    }
    for (std::size_t i = 0; i < count; ++i) {
      bytes.insert(bytes.end(), pieces[i].data, pieces[i].data + pieces[i].size);
    }
    return 0;
  }

  Bytes bytes;
  const long* watch_reads = nullptr;
  long reads_at_failure = -1;
  long calls() const { return calls_; }

 private:
  long fail_at_;
  long calls_ = 0;
};

// Hands out `data` in pieces of random size (up to `max_piece`), optionally
// failing with EIO once `fail_after` bytes are out. Before each read it checks
// that the sink already holds the output of every complete record delivered
// so far: nothing may be held back while the filter waits for input.
class MemorySource : public ByteSource {
 public:
  MemorySource(const Bytes& data, std::size_t max_piece, std::uint64_t seed, const MemorySink& sink,
               std::size_t fail_after = SIZE_MAX)
      : data_(data), max_piece_(max_piece), rng_(seed), sink_(sink), fail_after_(fail_after) {}

  ReadResult Read(std::uint8_t* buffer, std::size_t capacity) override {
    EXPECT_GT(capacity, 0u);
    ++reads;
    // Output sizes of the complete records delivered so far, parsed as they
    // arrive; the tests compare the bytes themselves at the end.
    while (at_ - parsed_ >= 5) {
      const std::size_t record = 5 + data_[parsed_ + 3] + 256u * data_[parsed_ + 4] + 1 + 2;
      if (at_ - parsed_ < record) break;
      parsed_ += record;
      expected_size_ += record + 1;
    }
    if (sink_.bytes.size() != expected_size_) {
      ADD_FAILURE() << "output held back at read " << reads << ": " << sink_.bytes.size() << " of "
                    << expected_size_ << " bytes written";
    }
    if (at_ >= fail_after_) return {0, EIO};
    const std::size_t limit = std::min({capacity, data_.size() - at_, fail_after_ - at_});
    const std::size_t n = limit == 0 ? 0
                                     : std::uniform_int_distribution<std::size_t>(
                                           1, std::min(limit, max_piece_))(rng_);
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(at_), n, buffer);
    at_ += n;
    return {n, 0};
  }

  long reads = 0;

 private:
  const Bytes& data_;
  std::size_t max_piece_;
  std::mt19937_64 rng_;
  const MemorySink& sink_;
  std::size_t fail_after_;
  std::size_t at_ = 0;
  std::size_t parsed_ = 0;
  std::size_t expected_size_ = 0;
};

Bytes Record(std::initializer_list<std::uint8_t> header, const Bytes& payload,
             std::initializer_list<std::uint8_t> trailer) {
  Bytes r(header);
  r.insert(r.end(), payload.begin(), payload.end());
  r.insert(r.end(), trailer);
  return r;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

Bytes Head(const Bytes& b, std::size_t n) {
  return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
}

// Length of the first `records` input records of `input`.
std::size_t PrefixOfRecords(const Bytes& input, std::uint64_t records) {
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < records; ++i)
    at += 5 + input[at + 3] + 256u * input[at + 4] + 1 + 2;
  return at;
}

FilterResult RunOver(const Bytes& input, std::size_t max_piece, MemorySink& sink,
                     std::uint64_t seed = 1) {
  MemorySource source(input, max_piece, seed, sink);
  Reframer reframer;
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

TEST(ReframerTest, RandomStreamsMatchReference) {
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    std::mt19937_64 rng(seed);
    const int records = std::uniform_int_distribution<int>(0, 60)(rng);
    const Bytes input = reframe_test::RandomStream(rng, records, seed % 2 == 0);
    const std::size_t pieces[] = {1, 7, 4096, 70000, std::size_t{1} << 30};
    const std::size_t max_piece = pieces[seed % 5];
    SCOPED_TRACE(testing::Message() << "seed " << seed << ", pieces up to " << max_piece);
    MemorySink sink;
    const FilterResult result = RunOver(input, max_piece, sink, seed);
    const auto expected = ReferenceReframe(input);
    EXPECT_EQ(result.status, FilterStatus::kOk);
    EXPECT_EQ(result.records, expected.records);
    EXPECT_TRUE(sink.bytes == expected.output);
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
  for (std::size_t max_piece : {std::size_t{1} << 30, std::size_t{100000}}) {
    MemorySink sink;
    const FilterResult result = RunOver(input, max_piece, sink);
    EXPECT_EQ(result.status, FilterStatus::kOk);
    EXPECT_EQ(result.records, expected.records);
    EXPECT_TRUE(sink.bytes == expected.output);
  }
}

TEST(ReframerTest, ReadErrorKeepsEarlierRecordsAndReportsError) {
  for (std::uint64_t seed = 1; seed <= 10; ++seed) {
    std::mt19937_64 rng(seed);
    const Bytes input = reframe_test::RandomStream(rng, 20, false);
    const std::size_t fail_after = std::uniform_int_distribution<std::size_t>(0, input.size())(rng);
    SCOPED_TRACE(testing::Message() << "seed " << seed << ", failing after " << fail_after);
    MemorySink sink;
    MemorySource source(input, 5000, seed, sink, fail_after);
    Reframer reframer;
    const FilterResult result = reframer.Run(source, sink);
    const auto expected = ReferenceReframe(input.data(), fail_after);
    EXPECT_EQ(result.status, FilterStatus::kReadError);
    EXPECT_EQ(result.error, EIO);
    EXPECT_EQ(result.records, expected.records);
    EXPECT_TRUE(sink.bytes == expected.output);
  }
}

TEST(ReframerTest, WriteErrorStopsAtOnce) {
  std::mt19937_64 rng(3);
  const Bytes input = reframe_test::RandomStream(rng, 50, false);
  const Bytes expected = ReferenceReframe(input).output;
  for (long fail_at : {0L, 1L, 5L}) {
    SCOPED_TRACE(fail_at);
    MemorySink sink(fail_at);
    MemorySource source(input, 1000, 3, sink);
    sink.watch_reads = &source.reads;
    Reframer reframer;
    const FilterResult result = reframer.Run(source, sink);
    EXPECT_EQ(result.status, FilterStatus::kWriteError);
    EXPECT_EQ(result.error, EIO);
    EXPECT_EQ(sink.calls(), fail_at + 1) << "wrote again after a failed write";
    EXPECT_EQ(source.reads, sink.reads_at_failure) << "read again after a failed write";
    // The records counted are exactly those that the successful writes hold.
    const Bytes counted =
        ReferenceReframe(input.data(), PrefixOfRecords(input, result.records)).output;
    EXPECT_TRUE(sink.bytes == counted);
    EXPECT_TRUE(std::equal(sink.bytes.begin(), sink.bytes.end(), expected.begin()));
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

}  // namespace
}  // namespace reframe
