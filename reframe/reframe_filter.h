// The re-framing filter: reads input records, writes output records.
#ifndef REFRAME_REFRAME_FILTER_H_
#define REFRAME_REFRAME_FILTER_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "reframe/record_format.h"
#include "reframe/stream.h"

namespace reframe {

enum class FilterStatus {
  kOk,          // the input ended; every complete record was written
  kReadError,   // a read failed; every complete record before it was written
  kWriteError,  // a write failed; the run stopped there
};

struct FilterResult {
  FilterStatus status;
  int error;              // platform error code when status is not kOk
  std::uint64_t records;  // output records handed to the sink in full
};

// The filter core. Its storage is set up once and reused for every record and
// every run. A truncated final record is dropped without a trace; that is not
// an error.
//
// Records are parsed in place in the input buffer. The output of a record
// with a small payload is copied into a staging buffer; a larger payload is
// written straight from the input buffer, so only its 8-byte prefix is copied.
//
// Everything complete is written before a read that would wait, so a live
// producer's records are never held back. A sink with a write unit (a pipe)
// gets, while more input is ready, only writes that end on a boundary of that
// unit in the output: a record that crosses the boundary is split there, and
// its tail goes out with the next write.
class Reframer {
 public:
  // Bytes asked of the source per read, at most.
  static constexpr std::size_t kReadBlock = std::size_t{256} << 10;
  // Staged output is written once it reaches this size; a write unit up to
  // this size is written one unit at a time.
  static constexpr std::size_t kStageSize = std::size_t{256} << 10;
  // Payloads at least this large are written from the input buffer.
  static constexpr std::size_t kCopyLimit = 512;
  // Pieces per gather write, at most.
  static constexpr std::size_t kMaxPieces = 1024;

  Reframer();
  Reframer(const Reframer&) = delete;
  Reframer& operator=(const Reframer&) = delete;

  // Re-frames everything `in` delivers into `out`.
  FilterResult Run(ByteSource& in, ByteSink& out);

 private:
  // Small payloads are copied in whole blocks of this size, so copies may run
  // up to one block past a record: both buffers have that much slack.
  static constexpr std::size_t kCopyBlock = 64;
  // The input buffer's room, for reads of `read_block` bytes and writes of
  // `unit` (0: none). With no output held, a partial record carried over plus
  // one read. Output held back for a pipe refers to input already parsed,
  // which must stay in place until it is written, while reads go on above it;
  // the held output is less than one unit, so this much room keeps both apart.
  static constexpr std::size_t InputCapacity(std::size_t read_block, std::size_t unit,
                                             bool holding) {
    return holding ? 2 * read_block + 3 * kMaxInputRecordSize + 2 * unit + 8
                   : kMaxInputRecordSize + read_block;
  }
  static constexpr std::size_t kMaxStagedRecord = kOutputPrefixSize + kCopyLimit + kCopyBlock;

  std::unique_ptr<std::uint8_t[]> input_;
  std::unique_ptr<std::uint8_t[]> stage_;
  std::unique_ptr<Piece[]> pieces_;
};

// Runs the filter from standard input to standard output, then closes
// standard output so that a failure to store written bytes is reported too.
FilterResult ReframeFilter();

}  // namespace reframe

#endif  // REFRAME_REFRAME_FILTER_H_
