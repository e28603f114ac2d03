// SPDX-License-Identifier: MIT
// Counts heap allocations made while the filter runs: set-up allocates its
// fixed storage, and nothing may depend on how many records pass through.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>

#include "reframe/reframe_filter.h"
#include "reframe/stream.h"
#include "tests/records.h"
#include "tests/reference.h"

// glibc's allocator under its internal names: every allocation in this
// process, the C++ runtime's included, passes through the counters below.
extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* __libc_calloc(std::size_t nmemb, std::size_t size);
extern "C" void* __libc_realloc(void* ptr, std::size_t size);
extern "C" void* __libc_memalign(std::size_t alignment, std::size_t size);

namespace {
// Counting is what this test binary is for; nothing else reads it.
std::size_t allocations = 0;  // NOLINT: the allocator hooks need a global
}  // namespace

extern "C" void* malloc(std::size_t size) {
  ++allocations;
  return __libc_malloc(size);
}
extern "C" void* calloc(std::size_t nmemb, std::size_t size) {
  ++allocations;
  return __libc_calloc(nmemb, size);
}
extern "C" void* realloc(void* ptr, std::size_t size) {
  ++allocations;
  return __libc_realloc(ptr, size);
}
extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size) {
  ++allocations;
  return __libc_memalign(alignment, size);
}

namespace {

using reframe_test::Bytes;

class ArraySource : public reframe::ByteSource {
 public:
  explicit ArraySource(const Bytes& data) : data_(data) {}
  reframe::ReadResult Read(std::uint8_t* buffer, std::size_t capacity) override {
    // Uneven pieces, so that records straddle reads.
    const std::size_t n = std::min({capacity, data_.size() - at_, std::size_t{70001}});
    std::memcpy(buffer, data_.data() + at_, n);
    at_ += n;
    return {n, 0};
  }

 private:
  const Bytes& data_;
  std::size_t at_ = 0;
};

// A checksum that can be kept up to date piece by piece.
std::uint64_t Checksum(std::uint64_t sum, const std::uint8_t* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) sum = sum * 31 + data[i];
  return sum;
}

// Keeps only a checksum of the output: storing it would allocate.
class ChecksumSink : public reframe::ByteSink {
 public:
  int WriteAll(const reframe::Piece* pieces, std::size_t count) override {
    for (std::size_t i = 0; i < count; ++i) {
      bytes += pieces[i].size;
      sum = Checksum(sum, pieces[i].data, pieces[i].size);
    }
    return 0;
  }
  std::uint64_t bytes = 0;
  std::uint64_t sum = 0;
};

Bytes Stream(int records) {
  std::mt19937_64 rng(static_cast<std::uint64_t>(records));
  Bytes s;
  for (int i = 0; i < records; ++i) {
    reframe_test::AppendRecord(s, i % 100000 == 0 ? 65536 : 1 + static_cast<std::size_t>(i % 64),
                               rng);
  }
  return s;
}

// Allocations made by setting up a filter and running it over `input`.
std::size_t AllocationsFor(const Bytes& input, std::uint64_t& records) {
  ArraySource source(input);
  ChecksumSink sink;
  const std::size_t before = allocations;
  {
    reframe::Reframer reframer;
    records = reframer.Run(source, sink).records;
  }
  const std::size_t made = allocations - before;
  const Bytes expected = reframe_test::ReferenceReframe(input).output;
  EXPECT_EQ(sink.bytes, expected.size());
  EXPECT_EQ(sink.sum, Checksum(0, expected.data(), expected.size())) << "the output differs";
  return made;
}

TEST(AllocationTest, IndependentOfRecordCount) {
  const Bytes few = Stream(10);
  const Bytes many = Stream(1000000);
  std::uint64_t few_records = 0;
  std::uint64_t many_records = 0;
  const std::size_t for_few = AllocationsFor(few, few_records);
  const std::size_t for_many = AllocationsFor(many, many_records);
  EXPECT_EQ(few_records, 10u);
  EXPECT_EQ(many_records, 1000000u);
  EXPECT_EQ(for_few, for_many);
  EXPECT_GT(for_few, 0u) << "the counters saw nothing; the allocator hooks are not in place";
  EXPECT_LE(for_few, 3u) << "set-up should allocate its three buffers and nothing else";
}

}  // namespace
