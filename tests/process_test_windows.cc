// SPDX-License-Identifier: MIT
// Runs the built reframe.exe as a child process with chosen standard handles:
// pipes of each kind on standard input, a pipe whose reader goes away on
// standard output, and no handles at all. Every wait has a time limit; a child
// that does not end in time is terminated and the case fails.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/reference.h"

namespace {

using reframe_test::AppendRecord;
using reframe_test::Bytes;
using reframe_test::Concat;
using reframe_test::ReferenceReframe;

constexpr DWORD kTimeLimitMs = 60'000;
constexpr DWORD kPipeBuffer = 64 << 10;

// Owns one handle.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() { static_cast<void>(Close()); }
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      static_cast<void>(Close());
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  // Returns false only when closing an open handle failed.
  bool Close() {
    const bool ok = !valid() || CloseHandle(handle_) != 0;
    handle_ = nullptr;
    return ok;
  }

 private:
  HANDLE handle_ = nullptr;
};

// What the child gets as a standard handle. kNull and kInvalid stand for a
// handle that is not there; kStale for a value that is open nowhere in the
// child, as when a parent passes a handle it did not make inheritable.
enum class Stdin { kAnonymousPipe, kMessagePipe, kNull, kInvalid, kStale };
enum class Stdout { kPipe, kReaderGone, kNull, kInvalid, kStale };
enum class Stderr { kPipe, kNull };

struct Plumbing {
  Stdin in = Stdin::kAnonymousPipe;
  Stdout out = Stdout::kPipe;
  Stderr err = Stderr::kPipe;
  // Each element goes into standard input in one WriteFile call (one message
  // on a message-mode pipe); then the writing end is closed.
  std::vector<Bytes> writes;
};

struct Outcome {
  bool started = false;
  bool ended_in_time = false;
  DWORD status = 0;
  Bytes out;
  std::string err;
};

// The two ends of a pipe between this test and the child: the child's end is
// inheritable, this test's end is not (or the child would hold its own input
// open and never see its end).
struct Pipe {
  Handle child_end;
  Handle our_end;
};

Pipe AnonymousPipe(bool child_reads) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, kPipeBuffer)) {
    ADD_FAILURE() << "CreatePipe failed: " << GetLastError();
    return {};
  }
  Pipe pipe = child_reads ? Pipe{Handle(read_end), Handle(write_end)}
                          : Pipe{Handle(write_end), Handle(read_end)};
  EXPECT_TRUE(SetHandleInformation(pipe.our_end.get(), HANDLE_FLAG_INHERIT, 0));
  return pipe;
}

// A named pipe in message mode: the child reads the server end in message read
// mode, this test writes whole messages into the client end.
Pipe MessagePipe() {
  std::mt19937_64 names(std::random_device{}());
  const std::string name = "\\\\.\\pipe\\reframe-test-" + std::to_string(GetCurrentProcessId()) +
                           "-" + std::to_string(names());
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Pipe pipe;
  pipe.child_end = Handle(CreateNamedPipeA(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
      kPipeBuffer, kPipeBuffer, 0, &inherit));
  if (!pipe.child_end.valid()) {
    ADD_FAILURE() << "CreateNamedPipe failed: " << GetLastError();
    return {};
  }
  pipe.our_end =
      Handle(CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!pipe.our_end.valid()) {
    ADD_FAILURE() << "opening the client end failed: " << GetLastError();
    return {};
  }
  // The client is already there: connecting says so at once.
  if (!ConnectNamedPipe(pipe.child_end.get(), nullptr)) {
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_CONNECTED));
  }
  return pipe;
}

template <typename Kind>
bool Absent(Kind kind) {
  return kind == Kind::kNull || kind == Kind::kInvalid || kind == Kind::kStale;
}

// The value the child gets for a standard handle that it has not got.
template <typename Kind>
HANDLE AbsentValue(Kind kind) {
  if (kind == Kind::kNull) return nullptr;
  if (kind == Kind::kInvalid) return INVALID_HANDLE_VALUE;
  // Handle values are small multiples of 4; no process opens this many.
  return reinterpret_cast<HANDLE>(std::uintptr_t{0x7FFF'FFF0});
}

void ReadAll(HANDLE from, Bytes& into) {
  std::vector<std::uint8_t> block(kPipeBuffer);
  for (;;) {
    DWORD got = 0;
    const BOOL ok = ReadFile(from, block.data(), static_cast<DWORD>(block.size()), &got, nullptr);
    into.insert(into.end(), block.begin(), block.begin() + got);
    if (!ok) return;  // the child's end is closed
  }
}

// Runs reframe.exe once with the given standard handles.
Outcome RunReframe(const Plumbing& setup) {
  Outcome outcome;
  Pipe in;
  Pipe out;
  Pipe err;
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  switch (setup.in) {
    case Stdin::kAnonymousPipe:
      in = AnonymousPipe(true);
      break;
    case Stdin::kMessagePipe:
      in = MessagePipe();
      break;
    default:
      break;
  }
  if (setup.out == Stdout::kPipe || setup.out == Stdout::kReaderGone) out = AnonymousPipe(false);
  if (setup.err == Stderr::kPipe) err = AnonymousPipe(false);
  startup.hStdInput = Absent(setup.in) ? AbsentValue(setup.in) : in.child_end.get();
  startup.hStdOutput = Absent(setup.out) ? AbsentValue(setup.out) : out.child_end.get();
  startup.hStdError = err.child_end.get();
  const bool plumbed = (Absent(setup.in) || in.our_end.valid()) &&
                       (Absent(setup.out) || out.our_end.valid()) &&
                       (setup.err == Stderr::kNull || err.our_end.valid());
  if (!plumbed) return outcome;  // the failure is reported already

  std::string command = std::string("\"") + REFRAME_EXE + "\"";
  PROCESS_INFORMATION info{};
  if (!CreateProcessA(REFRAME_EXE, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &info)) {
    ADD_FAILURE() << "CreateProcess(" << REFRAME_EXE << ") failed: " << GetLastError();
    return outcome;
  }
  outcome.started = true;
  Handle process(info.hProcess);
  Handle thread(info.hThread);
  // Only the child holds its ends now, so their ends reach this test.
  EXPECT_TRUE(in.child_end.Close());
  EXPECT_TRUE(out.child_end.Close());
  EXPECT_TRUE(err.child_end.Close());
  if (setup.out == Stdout::kReaderGone) {
    EXPECT_TRUE(out.our_end.Close());
  }

  // The threads only move bytes; every check is made here, after they end.
  bool input_closed = true;
  std::thread feeder([&] {
    if (!in.our_end.valid()) return;
    for (const Bytes& chunk : setup.writes) {
      DWORD put = 0;
      // A child that has ended takes no more; what it did is judged below.
      if (!WriteFile(in.our_end.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &put,
                     nullptr)) {
        break;
      }
    }
    input_closed = in.our_end.Close();
  });
  std::thread out_reader([&] {
    if (out.our_end.valid()) ReadAll(out.our_end.get(), outcome.out);
  });
  Bytes err_bytes;
  std::thread err_reader([&] {
    if (err.our_end.valid()) ReadAll(err.our_end.get(), err_bytes);
  });

  const DWORD waited = WaitForSingleObject(process.get(), kTimeLimitMs);
  outcome.ended_in_time = waited == WAIT_OBJECT_0;
  if (!outcome.ended_in_time) {
    // Its ends close with it, which frees the threads below.
    EXPECT_TRUE(TerminateProcess(process.get(), 0xDEAD));
    EXPECT_EQ(WaitForSingleObject(process.get(), kTimeLimitMs), WAIT_OBJECT_0);
  }
  EXPECT_TRUE(GetExitCodeProcess(process.get(), &outcome.status));
  feeder.join();
  out_reader.join();
  err_reader.join();
  EXPECT_TRUE(input_closed);
  outcome.err.assign(err_bytes.begin(), err_bytes.end());
  return outcome;
}

// Input records with the given payload sizes and random bytes everywhere else.
Bytes Records(const std::vector<std::size_t>& payload_sizes, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes stream;
  for (const std::size_t size : payload_sizes) AppendRecord(stream, size, rng);
  return stream;
}

// `stream` cut into consecutive writes of the given sizes, taken in turn; a
// size of 0 is a zero-length write.
std::vector<Bytes> Cut(const Bytes& stream, const std::vector<std::size_t>& sizes) {
  std::vector<Bytes> writes;
  std::size_t at = 0;
  for (std::size_t i = 0; at < stream.size(); ++i) {
    const std::size_t size = std::min(sizes[i % sizes.size()], stream.size() - at);
    writes.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at),
                        stream.begin() + static_cast<std::ptrdiff_t>(at + size));
    at += size;
  }
  return writes;
}

// Nine records, 311,272 bytes: one message of them is larger than one read.
const std::vector<std::size_t> kNineRecords = {65536, 9813,  65536, 9813, 65536,
                                               9813,  65536, 9813,  9813};

struct ByteExactCase {
  const char* name;
  Stdin in;
  std::vector<Bytes> writes;
};

std::vector<ByteExactCase> ByteExactCases() {
  const Bytes nine = Records(kNineRecords, 1);
  const Bytes mixed = Records({1, 65536, 7, 300, 65536, 65536, 1500, 2, 65536, 40000, 65536}, 2);
  Bytes truncated = Records({65536, 12, 65536}, 3);
  truncated.resize(truncated.size() - 1000);
  const Bytes header(mixed.begin(), mixed.begin() + 5);
  const Bytes rest(mixed.begin() + 5, mixed.end());
  return {
      {"OneMessageLargerThanOneRead", Stdin::kMessagePipe, {nine}},
      // Messages of two and three reads, empty messages (a read of 0 bytes,
      // which is not the end), a record cut across messages, a cut last one.
      {"MessagesAcrossReadsAndEmpty",
       Stdin::kMessagePipe,
       {Concat({nine, nine}), {}, header, {}, rest, nine, truncated}},
      {"AnonymousPipeWriterCloses", Stdin::kAnonymousPipe,
       Cut(Concat({mixed, nine, mixed}), {1, 4096, 7, 65536, 100000, 3})},
      // Windows hands a write of 0 bytes to the reader as a read of 0 bytes;
      // Wine passes nothing on.
      {"AnonymousPipeWithEmptyWrites", Stdin::kAnonymousPipe,
       Cut(Concat({nine, mixed, truncated}), {0, 70000, 0, 5, 0, 200000})},
      {"AnonymousPipeNothingWritten", Stdin::kAnonymousPipe, {}},
  };
}

TEST(WindowsPipeTest, OutputIsTheReference) {
  for (const ByteExactCase& c : ByteExactCases()) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = RunReframe({c.in, Stdout::kPipe, Stderr::kPipe, c.writes});
    ASSERT_TRUE(outcome.started);
    ASSERT_TRUE(outcome.ended_in_time) << "reframe.exe did not end within the time limit";
    EXPECT_EQ(outcome.status, 0u) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    const Bytes expected = ReferenceReframe(Concat(c.writes)).output;
    EXPECT_EQ(outcome.out.size(), expected.size());
    EXPECT_TRUE(outcome.out == expected) << "output differs from the reference";
  }
}

// A reader that goes away is a write error: Windows has no SIGPIPE.
TEST(WindowsPipeTest, ReaderGoneIsAWriteError) {
  const Outcome outcome = RunReframe(
      {Stdin::kAnonymousPipe, Stdout::kReaderGone, Stderr::kPipe, {Records(kNineRecords, 4)}});
  ASSERT_TRUE(outcome.started);
  ASSERT_TRUE(outcome.ended_in_time) << "reframe.exe did not end within the time limit";
  EXPECT_EQ(outcome.status, 1u);
  EXPECT_TRUE(std::regex_match(outcome.err, std::regex("reframe: write error: [^\r\n]+\r?\n")))
      << outcome.err;
}

struct MissingHandlesCase {
  const char* name;
  Stdin in;
  Stdout out;
  Stderr err;
  std::vector<Bytes> writes;
  DWORD status;
  const char* err_pattern;  // matched when standard error is a pipe
};

std::vector<MissingHandlesCase> MissingHandlesCases() {
  const Bytes some = Records({5, 65536, 9}, 5);
  const char* const in_error = "reframe: read error: [^\r\n]+\r?\n";
  const char* const out_error = "reframe: write error: [^\r\n]+\r?\n";
  return {
      {"NullBoth", Stdin::kNull, Stdout::kNull, Stderr::kPipe, {}, 1, in_error},
      {"InvalidBoth", Stdin::kInvalid, Stdout::kInvalid, Stderr::kPipe, {}, 1, in_error},
      {"StaleBoth", Stdin::kStale, Stdout::kStale, Stderr::kPipe, {}, 1, in_error},
      {"NullIn", Stdin::kNull, Stdout::kPipe, Stderr::kPipe, {}, 1, in_error},
      {"NullOut", Stdin::kAnonymousPipe, Stdout::kNull, Stderr::kPipe, {some}, 1, out_error},
      {"InvalidOut", Stdin::kAnonymousPipe, Stdout::kInvalid, Stderr::kPipe, {some}, 1, out_error},
      {"StaleOut", Stdin::kAnonymousPipe, Stdout::kStale, Stderr::kPipe, {some}, 1, out_error},
      // With nothing to write, a missing output is never touched.
      {"NullOutNothingToWrite", Stdin::kAnonymousPipe, Stdout::kNull, Stderr::kPipe, {}, 0, ""},
      // Nowhere to say anything: the status alone tells.
      {"NoHandlesAtAll", Stdin::kNull, Stdout::kNull, Stderr::kNull, {}, 1, ""},
  };
}

// Started without standard handles, the program ends with a status and a
// message, never by the C runtime's invalid-parameter handler or a crash.
TEST(WindowsHandlesTest, MissingHandlesEndWithStatusAndMessage) {
  for (const MissingHandlesCase& c : MissingHandlesCases()) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = RunReframe({c.in, c.out, c.err, c.writes});
    ASSERT_TRUE(outcome.started);
    ASSERT_TRUE(outcome.ended_in_time) << "reframe.exe did not end within the time limit";
    EXPECT_EQ(outcome.status, c.status) << "status 0x" << std::hex << outcome.status;
    if (c.err == Stderr::kPipe) {
      EXPECT_TRUE(std::regex_match(outcome.err, std::regex(c.err_pattern))) << outcome.err;
    }
    EXPECT_TRUE(outcome.out.empty());
  }
}

}  // namespace
