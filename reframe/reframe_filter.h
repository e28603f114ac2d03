// SPDX-License-Identifier: MIT
// The re-framing filter: reads input records, writes output records.
#ifndef REFRAME_REFRAME_FILTER_H_
#define REFRAME_REFRAME_FILTER_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "reframe/record_format.h"
#include "reframe/run_copy.h"
#include "reframe/stream.h"

namespace reframe {

enum class FilterStatus {
  kOk,          // the input ended; every complete record was written
  kReadError,   // a read failed; every complete record before it was written
  kWriteError,  // a write failed; the run stopped there
};

struct FilterResult {
  FilterStatus status;
  int error;  // platform error code when status is not kOk
  // Output records handed to the sink in full. After a failed write the sink
  // may have taken part of what was being written too: then a lower bound.
  std::uint64_t records;
};

// The filter's buffers start on a page (4096 bytes), so that the system's
// copies into and out of them keep their placement (see kPlacementPeriod).
struct PageBufferDelete {
  void operator()(std::uint8_t* buffer) const noexcept;
};
using PageBuffer = std::unique_ptr<std::uint8_t[], PageBufferDelete>;

// The filter core. Its storage is set up once and reused for every record and
// every run. A truncated final record is dropped without a trace; that is not
// an error.
//
// Records are parsed in place in the input buffer. The output of a record
// with a small payload is copied into a staging buffer; a larger payload is
// written straight from the input buffer, so only its 8-byte prefix is copied.
//
// Everything complete is written before a read that would wait, so a live
// producer's records are never held back. A sink with a write unit (a pipe
// not grown) gets, while more input is ready, only writes that end on a boundary of that
// unit in the output: a record that crosses the boundary is split there, and
// its tail goes out with the next write.
class Reframer {
 public:
  // Bytes asked of the source per read, at most.
  static constexpr std::size_t kReadBlock = std::size_t{256} << 10;
  // Staged output is written once it reaches this size; a write unit up to
  // this size is written one unit at a time.
  static constexpr std::size_t kStageSize = std::size_t{256} << 10;

  // Runs of records with payloads of up to kMaxShortPayload bytes are copied
  // with `copier`, which must be one that CanRun() on this machine: the
  // constructor stops the process otherwise. The default is the fastest.
  explicit Reframer(RunCopier copier = BestRunCopier());
  Reframer(const Reframer&) = delete;
  Reframer& operator=(const Reframer&) = delete;

  // Re-frames everything `in` delivers into `out`.
  FilterResult Run(ByteSource& in, ByteSink& out);

 private:
  RunCopier copier_;
  PageBuffer input_;
  PageBuffer stage_;
  std::unique_ptr<Piece[]> pieces_;
};

// Runs the filter from standard input to standard output, then closes
// standard output so that a failure to store written bytes is reported too.
FilterResult ReframeFilter();

}  // namespace reframe

#endif  // REFRAME_REFRAME_FILTER_H_
