// SPDX-License-Identifier: MIT
// Standard input and output as a byte source and sink. Every call into the
// operating system lives behind this header; one implementation per platform.
//
// On Linux, constructing a StdinSource or a StdoutSink may grow the pipe on
// that stream, which the process at the pipe's other end shares and which is
// charged to the user who made the pipe for as long as it lives. Each process
// spends at most 512 KiB: an output pipe is grown to 512 KiB when standard
// input is no pipe it may grow, and to 256 KiB otherwise; an input pipe to
// 256 KiB (never past pipe-max-size where it can be read, and a pipe found
// larger is left as it is). A pipe of
// 256 KiB or more is written like a file. A pipe is grown only while a new
// pipe of this user could still be grown to 1 MiB (pipe-user-pages-soft/
// -hard), so near the user's limit nothing is grown; and only an anonymous
// pipe whose owner is this process's real and effective user: not a named
// FIFO, not another user's pipe (under sudo, say), whose pipe memory this
// process cannot check, and not a pipe shown as the overflow user's, as is
// one whose maker this process's user namespace does not map. A pipe that
// cannot be grown is left as it is, and a call a sandbox refuses (or
// answers without doing its work) leaves the plain path: the output is the
// same either way.
#ifndef REFRAME_PLATFORM_IO_H_
#define REFRAME_PLATFORM_IO_H_

#include <cstdint>
#include <memory>
#include <string>

#include "reframe/stream.h"

namespace reframe {

// Reads standard input as raw bytes. Interrupted reads are retried and a
// non-blocking descriptor is waited on, so only the end of the input or a real
// failure comes back with zero bytes.
class StdinSource final : public ByteSource {
 public:
  StdinSource();
  ~StdinSource() override;
  StdinSource(const StdinSource&) = delete;
  StdinSource& operator=(const StdinSource&) = delete;
  ReadResult Read(std::uint8_t* buffer, std::size_t capacity) override;
  ReadResult ReadReady(std::uint8_t* buffer, std::size_t capacity) override;
  std::uint64_t Position() const override;

 private:
  // What the platform needs: the handle, and how to tell waiting input.
  struct State;
  std::unique_ptr<State> state_;
};

// Writes standard output as raw bytes, unbuffered: every byte has been handed
// to the system when WriteAll returns 0.
class StdoutSink final : public ByteSink {
 public:
  StdoutSink();
  ~StdoutSink() override;
  StdoutSink(const StdoutSink&) = delete;
  StdoutSink& operator=(const StdoutSink&) = delete;
  int WriteAll(const Piece* pieces, std::size_t count) override;
  std::size_t WriteUnit() const override;
  std::uint64_t Position() const override;

 private:
  // What the platform needs: the handle, and whatever it writes through.
  struct State;
  std::unique_ptr<State> state_;
};

// Closes standard output, returning the error of a write that the system
// deferred to the close (network file systems, quotas), or 0. A descriptor
// that was never open is not an error: nothing could have been written to it.
int CloseStdout();

// The system's description of an error code from this layer.
std::string ErrorText(int error);

}  // namespace reframe

#endif  // REFRAME_PLATFORM_IO_H_
