// SPDX-License-Identifier: MIT
// Differential fuzzing of the filter core against the reference re-framer.
//
// Input layout: byte 0 holds in its low four bits the number N of piece sizes
// that follow, in bit 4 whether the stream ends in a read error instead of
// its end, in bit 5 whether the sink has a write unit, and in bits 6 and 7
// whether the source says more input waits: never, always, or by the parity
// of the next piece size. With a unit, byte 1 gives it (byte u gives
// (u * u + 1) * 8 bytes; above 256 KiB the filter does not align to it).
// The next N bytes give the sizes of the pieces the stream is handed out in,
// cycled (byte v gives v * v + 1 bytes). The rest is the stream.
//
// Every input runs through the filter once with each run copier this machine
// executes. While input is ready, every write must end on a unit boundary of the
// stream; everything complete must be out before a read that may wait, at the
// end and before a read error.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "reframe/reframe_filter.h"
#include "reframe/run_copy.h"
#include "reframe/stream.h"
#include "tests/reference.h"
#include "tests/run_copiers.h"

namespace {

class VectorSink : public reframe::ByteSink {
 public:
  explicit VectorSink(std::size_t unit) : unit_(unit) {}
  int WriteAll(const reframe::Piece* pieces, std::size_t count) override {
    for (std::size_t i = 0; i < count; ++i) {
      bytes.insert(bytes.end(), pieces[i].data, pieces[i].data + pieces[i].size);
    }
    if (unit_ != 0 && bytes.size() % unit_ != 0) odd_writes = true;
    return 0;
  }
  std::size_t WriteUnit() const override { return unit_; }
  std::vector<std::uint8_t> bytes;
  bool odd_writes = false;

 private:
  std::size_t unit_;
};

class PieceSource : public reframe::ByteSource {
 public:
  PieceSource(const std::uint8_t* data, std::size_t size, const std::uint8_t* pieces,
              std::size_t piece_count, bool fail_at_end, int waiting, VectorSink& sink)
      : data_(data),
        size_(size),
        pieces_(pieces),
        piece_count_(piece_count),
        fail_at_end_(fail_at_end),
        waiting_(waiting),
        sink_(sink) {}

  reframe::ReadResult ReadReady(std::uint8_t* buffer, std::size_t capacity) override {
    bool ready = false;
    switch (waiting_) {
      case 1:
        ready = true;
        break;
      case 2:
        ready = piece_count_ > 0 && pieces_[next_piece_ % piece_count_] % 2 == 0;
        break;
      default:
        break;
    }
    if (!ready) return {0, 0, true};
    return Deliver(buffer, capacity, true);
  }

  reframe::ReadResult Read(std::uint8_t* buffer, std::size_t capacity) override {
    return Deliver(buffer, capacity, false);
  }

 private:
  reframe::ReadResult Deliver(std::uint8_t* buffer, std::size_t capacity, bool ready) {
    if (capacity == 0) std::abort();
    // Before a read that may wait, everything complete so far is out (its
    // size here; the bytes are compared at the end); before a read of ready
    // input, every write ended on a unit boundary.
    if (!ready && sink_.bytes.size() != complete_output_.Advance(data_, at_)) std::abort();
    if (ready && sink_.odd_writes) std::abort();
    sink_.odd_writes = false;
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

  const std::uint8_t* data_;
  std::size_t size_;
  const std::uint8_t* pieces_;
  std::size_t piece_count_;
  bool fail_at_end_;
  int waiting_;
  VectorSink& sink_;
  std::size_t at_ = 0;
  reframe_test::CompleteOutput complete_output_;
  std::size_t next_piece_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece_count = data[0] & 0x0F;
  const bool fail_at_end = (data[0] & 0x10) != 0;
  const int waiting = data[0] >> 6;
  std::size_t header = 1;
  std::size_t unit = 0;
  if ((data[0] & 0x20) != 0 && size > 1) {
    unit = (std::size_t{data[1]} * data[1] + 1) * 8;
    header = 2;
  }
  if (size < header + piece_count) return 0;
  const std::uint8_t* stream = data + header + piece_count;
  const std::size_t stream_size = size - header - piece_count;

  // One filter for each run copier this machine executes, each set up once as
  // in a real run; every input goes through all of them.
  static const std::vector<std::unique_ptr<reframe::Reframer>> reframers = [] {
    std::vector<std::unique_ptr<reframe::Reframer>> all;
    for (const reframe::RunCopier copier : reframe_test::RunnableCopiers()) {
      all.push_back(std::make_unique<reframe::Reframer>(copier));
    }
    return all;
  }();
  const reframe_test::Reframed expected = reframe_test::ReferenceReframe(stream, stream_size);
  const auto want = fail_at_end ? reframe::FilterStatus::kReadError : reframe::FilterStatus::kOk;
  for (const auto& reframer : reframers) {
    VectorSink sink(unit);
    PieceSource source(stream, stream_size, data + header, piece_count, fail_at_end, waiting, sink);
    const reframe::FilterResult result = reframer->Run(source, sink);
    if (result.status != want || result.error != (fail_at_end ? EIO : 0) ||
        result.records != expected.records || sink.bytes != expected.output) {
      std::abort();
    }
  }
  return 0;
}
