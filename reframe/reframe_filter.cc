#include "reframe/reframe_filter.h"

#include <cstring>

#include "reframe/platform_io.h"

namespace reframe {
namespace {

std::uint16_t LengthFieldAt(const std::uint8_t* record) {
  std::uint16_t field;
  std::memcpy(&field, record + 3, sizeof field);
  return field;
}

// Output staged but not yet written, and the records it completes.
class Batch {
 public:
  Batch(std::uint8_t* stage, Piece* pieces) : stage_(stage), pieces_(pieces) {}

  // Room for one more record with a copied payload.
  bool FullForCopy() const { return dst_ >= stage_ + Reframer::kStageSize; }
  // Room for one more record whose payload becomes a piece of its own.
  bool FullForPiece() const { return FullForCopy() || piece_count_ + 3 > Reframer::kMaxPieces; }

  // The output record of the complete input record at `record`, copied. Reads
  // and writes may run past the record's end by less than one copy block.
  template <std::size_t kBlock>
  void Copy(const std::uint8_t* record, std::size_t payload_size) {
    std::uint8_t* const dst = dst_;
    const std::uint8_t* const payload = record + kHeaderSize;
    WritePrefix(dst, record, payload_size);
    if (payload_size <= kBlock) {
      std::memcpy(dst + kOutputPrefixSize, payload, kBlock);
    } else {
      for (std::size_t i = 0; i < payload_size; i += kBlock / 2) {
        std::memcpy(dst + kOutputPrefixSize + i, payload + i, kBlock / 2);
      }
    }
    dst_ = dst + kOutputPrefixSize + payload_size;
    ++records_;
  }

  // The output record of the complete input record at `record`, with its
  // payload left in place.
  void Reference(const std::uint8_t* record, std::size_t payload_size) {
    const std::uint8_t* const payload = record + kHeaderSize;
    WritePrefix(dst_, record, payload_size);
    dst_ += kOutputPrefixSize;
    pieces_[piece_count_++] = {run_, static_cast<std::size_t>(dst_ - run_)};
    pieces_[piece_count_++] = {payload, payload_size};
    run_ = dst_;
    ++records_;
  }

  // Writes the batch and starts a new one. Returns 0 or the write's error.
  int Flush(ByteSink& out, std::uint64_t& written_records) {
    if (dst_ != run_) pieces_[piece_count_++] = {run_, static_cast<std::size_t>(dst_ - run_)};
    const int error = piece_count_ == 0 ? 0 : out.WriteAll(pieces_, piece_count_);
    if (error == 0) written_records += records_;
    run_ = dst_ = stage_;
    piece_count_ = 0;
    records_ = 0;
    return error;
  }

 private:
  // Marker, header and trailer of the record at `record`, at `dst`. Writes one
  // byte past the prefix, which the payload or the next record covers.
  static void WritePrefix(std::uint8_t* dst, const std::uint8_t* record, std::size_t payload_size) {
    dst[0] = kRecordMarker;
    std::memcpy(dst + 1, record, 8);  // the header and three bytes of scratch
    std::memcpy(dst + 1 + kHeaderSize, record + kHeaderSize + payload_size, kTrailerSize);
  }

  std::uint8_t* const stage_;
  Piece* const pieces_;
  std::uint8_t* run_ = stage_;  // staged bytes not yet in a piece start here
  std::uint8_t* dst_ = stage_;  // and end here
  std::size_t piece_count_ = 0;
  std::uint64_t records_ = 0;
};

// Whether the record after the complete one at `p` is complete and has the
// same size.
bool SameSizeFollows(const std::uint8_t* p, const std::uint8_t* limit, std::size_t record_size) {
  return static_cast<std::size_t>(limit - p) >= 2 * record_size &&
         LengthFieldAt(p + record_size) == LengthFieldAt(p);
}

// Stages the complete record at `p`, whose payload is under the copy limit,
// and the complete records of the same size that follow it, copying payloads
// in blocks of kBlock. Returns the end of the run; on a failed write, sets
// `error` and returns where the run stopped.
//
// Streams often hold such runs. Within one, the next record's place does not
// wait for its length field to load: the field is only compared, and the
// comparison is predicted.
template <std::size_t kBlock>
const std::uint8_t* CopyRun(const std::uint8_t* p, const std::uint8_t* limit, Batch& batch,
                            ByteSink& out, std::uint64_t& records, int& error) {
  const std::uint16_t length_field = LengthFieldAt(p);
  const std::size_t payload = payloadSizeAt(p);
  const std::size_t record_size = kHeaderSize + payload + kTrailerSize;
  do {
    if (batch.FullForCopy()) {
      error = batch.Flush(out, records);
      if (error != 0) return p;
    }
    batch.Copy<kBlock>(p, payload);
    p += record_size;
  } while (static_cast<std::size_t>(limit - p) >= record_size && LengthFieldAt(p) == length_field);
  return p;
}

}  // namespace

Reframer::Reframer()
    : input_(std::make_unique_for_overwrite<std::uint8_t[]>(kInputCapacity + kCopyBlock)),
      stage_(std::make_unique_for_overwrite<std::uint8_t[]>(kStageSize + kMaxStagedRecord)),
      pieces_(std::make_unique_for_overwrite<Piece[]>(kMaxPieces)) {}

FilterResult Reframer::Run(ByteSource& in, ByteSink& out) {
  std::uint8_t* const input = input_.get();
  Batch batch(stage_.get(), pieces_.get());
  std::uint64_t records = 0;
  std::size_t begin = 0;  // first byte not yet consumed
  std::size_t end = 0;    // one past the last byte read
  for (;;) {
    const std::uint8_t* p = input + begin;
    const std::uint8_t* const limit = input + end;
    while (static_cast<std::size_t>(limit - p) >= kHeaderSize) {
      const std::size_t payload = payloadSizeAt(p);
      const std::size_t record_size = kHeaderSize + payload + kTrailerSize;
      if (static_cast<std::size_t>(limit - p) < record_size) break;
      if (payload < kCopyLimit) {
        // Long runs of tiny payloads copy smaller blocks; everything else
        // copies each payload as one block of kCopyBlock.
        int error = 0;
        p = SameSizeFollows(p, limit, record_size) && payload <= 16
                ? CopyRun<16>(p, limit, batch, out, records, error)
                : CopyRun<kCopyBlock>(p, limit, batch, out, records, error);
        if (error != 0) return {FilterStatus::kWriteError, error, records};
      } else {
        if (batch.FullForPiece()) {
          if (const int e = batch.Flush(out, records)) {
            return {FilterStatus::kWriteError, e, records};
          }
        }
        batch.Reference(p, payload);
        p += record_size;
      }
    }
    begin = static_cast<std::size_t>(p - input);
    // Everything complete goes out before a read that may block, and before
    // the bytes that pieces point at can move.
    if (const int e = batch.Flush(out, records)) return {FilterStatus::kWriteError, e, records};
    // A partial record, shorter than the largest, moves to the front when the
    // buffer has less than one read block left; so a whole block fits.
    if (begin == end) {
      begin = end = 0;
    } else if (kInputCapacity - end < kReadBlock) {
      std::memmove(input, input + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    const ReadResult read = in.Read(input + end, kReadBlock);
    if (read.error != 0) return {FilterStatus::kReadError, read.error, records};
    if (read.bytes == 0) return {FilterStatus::kOk, 0, records};
    end += read.bytes;
  }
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
