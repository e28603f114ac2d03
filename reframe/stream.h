// SPDX-License-Identifier: MIT
// The byte source and sink that the filter core runs over. The platform layer
// provides them for standard input and output; tests provide them in memory.
#ifndef REFRAME_STREAM_H_
#define REFRAME_STREAM_H_

#include <cstddef>
#include <cstdint>

namespace reframe {

// The system copies between a file's pages (or a pipe's, written in whole
// pages) and the program's buffers, and some processors make such a copy
// several times slower when its destination lies 1 to 63 bytes past its
// source modulo a page. So the buffers start on a page, and every byte sits
// at a fixed distance from its stream position modulo this period: staged
// output at its output position, input half a period past its input
// position. Payloads written straight from the input keep the input's
// offsets; the output runs ahead of the input by one byte a record, so where
// input and output start at the same page offset, payloads written from
// half a page away take about 2,000 records to drift into the band.
inline constexpr std::size_t kPlacementPeriod = 4096;

// Outcome of one read. `error` is 0 or the platform's error code; with error
// 0, `bytes` == 0 means the input has ended, unless `would_wait` says that
// nothing was read because the read would have waited. A read may return
// bytes and an error together: the bytes arrived before the failure and are
// input like any other, so the filter writes every record they complete
// before it reports the error, and reads no more.
struct ReadResult {
  std::size_t bytes;
  int error;
  bool would_wait = false;
};

// A run of bytes to write; one element of a gather write.
struct Piece {
  const std::uint8_t* data;
  std::size_t size;
};

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads between 1 and `capacity` bytes into `buffer`, waiting until at least
  // one byte has arrived, the input has ended or a read has failed.
  virtual ReadResult Read(std::uint8_t* buffer, std::size_t capacity) = 0;
  // Reads as Read does if that returns at once: input is waiting, or its end
  // or failure is known. Otherwise reads nothing and sets `would_wait`.
  // Saying it would wait is always safe; it only makes the filter write out
  // everything it holds before it reads.
  virtual ReadResult ReadReady(std::uint8_t* /*buffer*/, std::size_t /*capacity*/) {
    return {0, 0, true};
  }
  // The stream position of the next byte to be read, where the source knows
  // it (a regular file's), or 0. Asked once, before the first read; only its
  // remainder modulo the placement period is used, to place the reads.
  virtual std::uint64_t Position() const { return 0; }
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes all bytes of `pieces[0..count)` in order, continuing partial writes
  // and waiting while the output is not ready. Returns 0, or the error code of
  // the write that failed; after a failure, how much was written is unknown.
  virtual int WriteAll(const Piece* pieces, std::size_t count) = 0;
  // The size whose whole multiples this sink takes best, such as a pipe's
  // capacity, or 0 when any size is as good as another.
  virtual std::size_t WriteUnit() const { return 0; }
  // The stream position where the next write lands, where the sink knows it
  // (a regular file's), or 0. Asked once, before the first write; only its
  // remainder modulo the placement period is used, to place staged output.
  virtual std::uint64_t Position() const { return 0; }
};

}  // namespace reframe

#endif  // REFRAME_STREAM_H_
