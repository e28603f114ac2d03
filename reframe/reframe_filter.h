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

// The filter core, with storage that is set up once and reused for every
// record. A truncated final record is dropped without a trace; that is not an
// error.
class Reframer {
 public:
  // Bytes asked of the source per read, at most.
  static constexpr std::size_t kReadBlock = std::size_t{1} << 20;
  // Output staged for copying small records; larger payloads are written
  // straight from the input buffer.
  static constexpr std::size_t kStageSize = std::size_t{256} << 10;
  // Payloads at least this large are not copied.
  static constexpr std::size_t kCopyLimit = 512;
  static constexpr std::size_t kMaxPieces = 1024;

  Reframer();
  Reframer(const Reframer&) = delete;
  Reframer& operator=(const Reframer&) = delete;

  // Re-frames everything `in` delivers into `out`. Complete records are handed
  // to `out` before every read, so a live producer's records are never held
  // back while the filter waits for more input.
  FilterResult Run(ByteSource& in, ByteSink& out);

 private:
  // Input buffer room: a partial record carried over plus one read block.
  static constexpr std::size_t kInputCapacity = kMaxInputRecordSize + kReadBlock;

  bool HasRoom(std::size_t payload_size) const;
  // Stages the output record of the complete input record at `record`.
  void Emit(const std::uint8_t* record, std::size_t payload_size);
  // Writes what is staged; counts its records into `records` on success.
  int Flush(ByteSink& out, std::uint64_t& records);

  std::unique_ptr<std::uint8_t[]> input_;
  std::unique_ptr<std::uint8_t[]> stage_;
  std::unique_ptr<Piece[]> pieces_;
  std::size_t stage_used_ = 0;
  std::size_t piece_count_ = 0;
  bool stage_open_ = false;  // the last piece ends at the end of the stage
  std::uint64_t pending_records_ = 0;
};

// Runs the filter from standard input to standard output, then closes
// standard output so that a failure to store buffered bytes is reported too.
FilterResult ReframeFilter();

}  // namespace reframe

#endif  // REFRAME_REFRAME_FILTER_H_
