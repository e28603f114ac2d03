// Differential fuzzing of the filter core against the reference re-framer.
//
// Input layout: byte 0 holds in its low four bits the number N of piece sizes
// that follow, and in bit 4 whether the stream ends in a read error instead
// of its end. Bytes 1..N give the sizes of the pieces the stream is handed
// out in, cycled (byte v gives v * v + 1 bytes). The rest is the stream.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "reframe/reframe_filter.h"
#include "tests/reference.h"

namespace {

class PieceSource : public reframe::ByteSource {
 public:
  PieceSource(const std::uint8_t* data, std::size_t size, const std::uint8_t* pieces,
              std::size_t piece_count, bool fail_at_end)
      : data_(data),
        size_(size),
        pieces_(pieces),
        piece_count_(piece_count),
        fail_at_end_(fail_at_end) {}

  reframe::ReadResult Read(std::uint8_t* buffer, std::size_t capacity) override {
    if (capacity == 0) std::abort();
    if (at_ == size_) return {0, fail_at_end_ ? EIO : 0};
    std::size_t n = size_ - at_;
    if (piece_count_ > 0) {
      const std::size_t v = pieces_[next_piece_++ % piece_count_];
      n = std::min(n, v * v + 1);
    }
    n = std::min(n, capacity);
    std::memcpy(buffer, data_ + at_, n);
    at_ += n;
    return {n, 0};
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  const std::uint8_t* pieces_;
  std::size_t piece_count_;
  bool fail_at_end_;
  std::size_t at_ = 0;
  std::size_t next_piece_ = 0;
};

class VectorSink : public reframe::ByteSink {
 public:
  int WriteAll(const reframe::Piece* pieces, std::size_t count) override {
    for (std::size_t i = 0; i < count; ++i) {
      bytes.insert(bytes.end(), pieces[i].data, pieces[i].data + pieces[i].size);
    }
    return 0;
  }
  std::vector<std::uint8_t> bytes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece_count = data[0] & 0x0F;
  const bool fail_at_end = (data[0] & 0x10) != 0;
  if (size < 1 + piece_count) return 0;
  const std::uint8_t* stream = data + 1 + piece_count;
  const std::size_t stream_size = size - 1 - piece_count;

  static reframe::Reframer reframer;  // set up once, as in a real run
  PieceSource source(stream, stream_size, data + 1, piece_count, fail_at_end);
  VectorSink sink;
  const reframe::FilterResult result = reframer.Run(source, sink);

  const reframe_test::Reframed expected = reframe_test::ReferenceReframe(stream, stream_size);
  const auto want = fail_at_end ? reframe::FilterStatus::kReadError : reframe::FilterStatus::kOk;
  if (result.status != want || result.error != (fail_at_end ? EIO : 0) ||
      result.records != expected.records || sink.bytes != expected.output) {
    std::abort();
  }
  return 0;
}
