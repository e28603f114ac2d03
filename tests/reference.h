// SPDX-License-Identifier: MIT
// A deliberately plain re-framer, written apart from the library, that the
// tests and the fuzzer hold the filter against.
#ifndef REFRAME_TESTS_REFERENCE_H_
#define REFRAME_TESTS_REFERENCE_H_

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "tests/records.h"

namespace reframe_test {

struct Reframed {
  Bytes output;
  std::uint64_t records = 0;
};

// Output records for every complete input record of `input`; a trailing
// incomplete record yields nothing.
inline Reframed ReferenceReframe(const std::uint8_t* input, std::size_t size) {
  Reframed result;
  std::size_t at = 0;
  while (size - at >= 5) {
    const std::size_t payload = PayloadSize(input + at);
    if (size - at < payload + kInputOverhead) break;
    const std::uint8_t* header = input + at;
    const std::uint8_t* trailer = input + at + 5 + payload;
    result.output.push_back(0x01);
    result.output.insert(result.output.end(), header, header + 5);
    result.output.insert(result.output.end(), trailer, trailer + 2);
    result.output.insert(result.output.end(), header + 5, header + 5 + payload);
    ++result.records;
    at += payload + kInputOverhead;
  }
  return result;
}

inline Reframed ReferenceReframe(const Bytes& input) {
  return ReferenceReframe(input.data(), input.size());
}

// The output size of the complete records in a stream that arrives piece by
// piece, kept up to date without re-reading what was counted.
class CompleteOutput {
 public:
  // `delivered` bytes of `stream` have arrived; returns the size of the
  // output records of the complete input records among them.
  std::size_t Advance(const std::uint8_t* stream, std::size_t delivered) {
    while (delivered - parsed_ >= 5) {
      const std::size_t record = InputRecordSize(stream + parsed_);
      if (delivered - parsed_ < record) break;
      parsed_ += record;
      size_ += record + 1;
    }
    return size_;
  }

 private:
  std::size_t parsed_ = 0;
  std::size_t size_ = 0;
};

// Appends one input record with random header, payload and trailer bytes.
// The stream grows once and is then filled: byte-by-byte push_back here made
// GCC 16 report a write past the end (-Wstringop-overflow) on a path where
// push_back has just grown the vector, which cannot happen.
inline void AppendRecord(Bytes& stream, std::size_t payload_size, std::mt19937_64& rng) {
  std::uniform_int_distribution<int> byte(0, 255);
  const std::size_t start = stream.size();
  stream.resize(start + 5 + payload_size + 2);
  std::uint8_t* at = stream.data() + start;
  for (int i = 0; i < 3; ++i) *at++ = static_cast<std::uint8_t>(byte(rng));
  PutLengthField(at, payload_size);
  at += 2;
  for (std::size_t i = 0; i < payload_size + 2; ++i) *at++ = static_cast<std::uint8_t>(byte(rng));
}

// A random stream of `records` records whose payload sizes mix the extremes
// (1 and 65,536) with small, medium and arbitrary sizes, some repeated in
// runs, optionally followed by a random prefix of one more record.
inline Bytes RandomStream(std::mt19937_64& rng, int records, bool truncated_tail) {
  Bytes stream;
  std::uniform_int_distribution<int> kind(0, 4);
  for (int appended = 0; appended < records;) {
    std::size_t size = 1;
    switch (kind(rng)) {
      case 0:
        size = 1;
        break;
      case 1:
        size = 65536;
        break;
      case 2:
        size = std::uniform_int_distribution<std::size_t>(1, 64)(rng);
        break;
      case 3:
        size = std::uniform_int_distribution<std::size_t>(300, 1500)(rng);
        break;
      default:
        size = std::uniform_int_distribution<std::size_t>(1, 65536)(rng);
        break;
    }
    // Runs of equal sizes, as real streams have them.
    const int repeat = kind(rng) == 0 ? std::uniform_int_distribution<int>(2, 40)(rng) : 1;
    for (int r = 0; r < repeat && appended < records; ++r, ++appended) {
      AppendRecord(stream, size, rng);
    }
  }
  if (truncated_tail) {
    Bytes last;
    AppendRecord(last, std::uniform_int_distribution<std::size_t>(1, 65536)(rng), rng);
    const std::size_t keep = std::uniform_int_distribution<std::size_t>(0, last.size() - 1)(rng);
    stream.insert(stream.end(), last.begin(), last.begin() + static_cast<std::ptrdiff_t>(keep));
  }
  return stream;
}

}  // namespace reframe_test

#endif  // REFRAME_TESTS_REFERENCE_H_
