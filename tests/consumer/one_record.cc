// SPDX-License-Identifier: MIT
// Drives the installed filter core in memory: one record in, its output
// record checked byte for byte.
#include "one_record.h"

#include <reframe/reframe_filter.h>
#include <reframe/stream.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// The source hands out a borrowed array, the sink gathers what the filter writes, and
// OneRecordReframed compares the gathered bytes with a hand-written record once Run returns.
class OneShotSource : public reframe::ByteSource {
 public:
  OneShotSource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  reframe::ReadResult Read(std::uint8_t* buffer, std::size_t capacity) override {
    const std::size_t n = size_ < capacity ? size_ : capacity;
    std::memcpy(buffer, data_, n);
    data_ += n;
    size_ -= n;
    // With size_ down to 0 this is 0 bytes and error 0, which means the input has ended.
    return {n, 0};
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

class CollectingSink : public reframe::ByteSink {
 public:
  int WriteAll(const reframe::Piece* pieces, std::size_t count) override {
    for (std::size_t i = 0; i < count; ++i) {
      // Appending keeps the result independent of how the output is split into pieces and calls.
      bytes.insert(bytes.end(), pieces[i].data, pieces[i].data + pieces[i].size);
    }
    return 0;
  }
  std::vector<std::uint8_t> bytes;
};

}  // namespace

bool OneRecordReframed() {
  // The length field is the payload size less one, low byte first: 04 00 for five bytes.
  const std::uint8_t input[] = {'R', 'F', '1', 0x04, 0x00, 'h', 'e', 'l', 'l', 'o', 0xCA, 0xFE};
  // A 0x01 byte leads and the trailer CA FE moves ahead of the payload: 12 bytes in, 13 out.
  const std::vector<std::uint8_t> expected = {0x01, 'R', 'F', '1', 0x04, 0x00, 0xCA,
                                              0xFE, 'h', 'e', 'l', 'l',  'o'};
  OneShotSource source(input, sizeof input);
  CollectingSink sink;
  reframe::Reframer reframer;
  const reframe::FilterResult result = reframer.Run(source, sink);
  return result.status == reframe::FilterStatus::kOk && result.records == 1 &&
         sink.bytes == expected;
}
