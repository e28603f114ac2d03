#include "reframe/reframe_filter.h"

#include <algorithm>
#include <cstring>

#include "reframe/platform_io.h"

namespace reframe {

Reframer::Reframer()
    : input_(std::make_unique_for_overwrite<std::uint8_t[]>(kInputCapacity)),
      stage_(std::make_unique_for_overwrite<std::uint8_t[]>(kStageSize)),
      pieces_(std::make_unique_for_overwrite<Piece[]>(kMaxPieces)) {}

FilterResult Reframer::Run(ByteSource& in, ByteSink& out) {
  stage_used_ = 0;
  piece_count_ = 0;
  pending_records_ = 0;
  std::uint64_t records = 0;
  std::uint8_t* const input = input_.get();
  std::size_t begin = 0;  // first byte not yet consumed
  std::size_t end = 0;    // one past the last byte read
  for (;;) {
    while (end - begin >= kHeaderSize) {
      const std::size_t payload = payloadSizeAt(input + begin);
      const std::size_t record_size = kHeaderSize + payload + kTrailerSize;
      if (end - begin < record_size) break;
      if (!HasRoom(payload)) {
        if (const int error = Flush(out, records))
          return {FilterStatus::kWriteError, error, records};
      }
      Emit(input + begin, payload);
      begin += record_size;
    }
    // Everything complete goes out before a read that may block, and before
    // the bytes that staged pieces point at can move.
    if (const int error = Flush(out, records)) return {FilterStatus::kWriteError, error, records};
    if (begin == end) {
      begin = end = 0;
    } else if (kInputCapacity - end < kReadBlock) {
      std::memmove(input, input + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    const ReadResult read = in.Read(input + end, std::min(kReadBlock, kInputCapacity - end));
    if (read.error != 0) return {FilterStatus::kReadError, read.error, records};
    if (read.bytes == 0) return {FilterStatus::kOk, 0, records};
    end += read.bytes;
  }
}

bool Reframer::HasRoom(std::size_t payload_size) const {
  const std::size_t staged = kOutputPrefixSize + (payload_size < kCopyLimit ? payload_size : 0);
  return stage_used_ + staged <= kStageSize && piece_count_ + 2 <= kMaxPieces;
}

void Reframer::Emit(const std::uint8_t* record, std::size_t payload_size) {
  const std::uint8_t* const payload = record + kHeaderSize;
  const bool copy = payload_size < kCopyLimit;
  std::uint8_t* const dst = stage_.get() + stage_used_;
  dst[0] = kRecordMarker;
  std::memcpy(dst + 1, record, kHeaderSize);
  std::memcpy(dst + 1 + kHeaderSize, payload + payload_size, kTrailerSize);
  std::size_t staged = kOutputPrefixSize;
  if (copy) {
    std::memcpy(dst + kOutputPrefixSize, payload, payload_size);
    staged += payload_size;
  }
  if (stage_open_) {
    pieces_[piece_count_ - 1].size += staged;
  } else {
    pieces_[piece_count_++] = {dst, staged};
  }
  stage_used_ += staged;
  stage_open_ = copy;
  if (!copy) pieces_[piece_count_++] = {payload, payload_size};
  ++pending_records_;
}

int Reframer::Flush(ByteSink& out, std::uint64_t& records) {
  if (piece_count_ == 0) return 0;
  const int error = out.WriteAll(pieces_.get(), piece_count_);
  if (error == 0) records += pending_records_;
  stage_used_ = 0;
  piece_count_ = 0;
  stage_open_ = false;
  pending_records_ = 0;
  return error;
}

FilterResult ReframeFilter() {
  StdinSource in;
  StdoutSink out;
  Reframer reframer;
  FilterResult result = reframer.Run(in, out);
  const int close_error = CloseStdout();
  if (result.status == FilterStatus::kOk && close_error != 0) {
    result = {FilterStatus::kWriteError, close_error, result.records};
  }
  return result;
}

}  // namespace reframe
