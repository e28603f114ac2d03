// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "reframe/platform_io.h"

namespace reframe {
namespace {

constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;
// Older consoles refuse single writes much larger than this.
constexpr std::size_t kConsoleChunk = std::size_t{32} << 10;
// Small pieces are gathered into one WriteFile call of up to this size.
constexpr std::size_t kGatherSize = std::size_t{64} << 10;

bool Usable(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

bool IsConsole(HANDLE handle) {
  DWORD mode = 0;
  return GetConsoleMode(handle, &mode) != 0;
}

// Writes all `size` bytes, in pieces of at most `chunk`. Returns 0 or the
// system error code.
int WriteSpan(HANDLE handle, const std::uint8_t* data, std::size_t size, std::size_t chunk) {
  while (size > 0) {
    DWORD put = 0;
    const auto asked = static_cast<DWORD>(std::min(size, chunk));
    if (!WriteFile(handle, data, asked, &put, nullptr)) return static_cast<int>(GetLastError());
    // A device that takes nothing without an error is as good as full.
    if (put == 0) return ERROR_HANDLE_DISK_FULL;
    data += put;
    size -= put;
  }
  return 0;
}

// What standard input is decides what a successful read of 0 bytes means.
enum class InputKind { kConsole, kPipe, kOther };

InputKind KindOf(HANDLE handle) {
  switch (GetFileType(handle)) {
    case FILE_TYPE_CHAR:
      return IsConsole(handle) ? InputKind::kConsole : InputKind::kOther;
    case FILE_TYPE_PIPE:
      // Sockets are of this type too, but only a pipe has pipe information;
      // a socket's 0-byte read is its end.
      return GetNamedPipeInfo(handle, nullptr, nullptr, nullptr, nullptr) != 0 ? InputKind::kPipe
                                                                               : InputKind::kOther;
    default:
      return InputKind::kOther;
  }
}

// A console read that Ctrl-C cut short. ReadFile's reference
// (https://learn.microsoft.com/windows/win32/api/fileapi/nf-fileapi-readfile)
// says of console input: "If you press Ctrl+C, the call succeeds, but
// GetLastError returns ERROR_OPERATION_ABORTED"; a cancelled read may also
// fail with that error. Either way it is not the end of the input: the
// default handler ends the process, and until it does, or if Ctrl-C is
// ignored, the read is simply made again.
bool CutShortByCtrlC(InputKind kind, DWORD error) {
  return kind == InputKind::kConsole && error == ERROR_OPERATION_ABORTED;
}

// Binary mode for the C runtime's descriptor of `stream`. Started without a
// standard handle, the runtime may have no descriptor for it: "the file
// descriptor returned is -2", -1 in older runtimes, says
// https://learn.microsoft.com/cpp/c-runtime-library/reference/fileno
// _setmode would hand that to the invalid-parameter handler, whose default
// "causes the application to crash", says
// https://learn.microsoft.com/en-us/previous-versions/visualstudio/visual-studio-2008/ksazx244(v=vs.90)
// so such a stream is left alone.
void SetBinary(std::FILE* stream, HANDLE handle) {
  const int descriptor = _fileno(stream);
  if (Usable(handle) && descriptor >= 0) static_cast<void>(_setmode(descriptor, _O_BINARY));
}

}  // namespace

// The streams are read and written below the C runtime, so it translates
// nothing; binary mode keeps anything else that touches them byte-exact too
// (no CR-LF translation, no Ctrl-Z as end of file).
struct StdinSource::State {
  HANDLE handle = GetStdHandle(STD_INPUT_HANDLE);
  InputKind kind = KindOf(handle);
};

StdinSource::StdinSource() : state_(std::make_unique<State>()) { SetBinary(stdin, state_->handle); }

StdinSource::~StdinSource() = default;

ReadResult StdinSource::Read(std::uint8_t* buffer, std::size_t capacity) {
  const HANDLE handle = state_->handle;
  const InputKind kind = state_->kind;
  if (!Usable(handle)) return {0, ERROR_INVALID_HANDLE};
  const auto asked = static_cast<DWORD>(std::min(capacity, kMaxTransfer));
  for (;;) {
    DWORD got = 0;
    // Cleared first: after a successful read, only a value this read set
    // may count.
    SetLastError(ERROR_SUCCESS);
    if (ReadFile(handle, buffer, asked, &got, nullptr)) {
      if (got > 0 || asked == 0) return {got, 0};
      if (CutShortByCtrlC(kind, GetLastError())) continue;
      // On a pipe, 0 bytes mean that "the other end of the pipe called the
      // WriteFile function with nNumberOfBytesToWrite set to zero" (ReadFile's
      // reference); its end comes as ERROR_BROKEN_PIPE. On a console they are
      // a line that starts with Ctrl-Z; on a file, its end.
      if (kind == InputKind::kPipe) continue;
      return {0, 0};
    }
    const DWORD error = GetLastError();
    // A message-mode pipe whose message is larger than the read: these are
    // its first bytes, and the next read goes on with the rest.
    if (error == ERROR_MORE_DATA && got > 0) return {got, 0};
    // A pipe whose writer has gone reports its end as an error.
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return {0, 0};
    if (CutShortByCtrlC(kind, error)) continue;
    // ReadFile sets the count to zero "before doing any work or error
    // checking", and its reference names one failure that delivers bytes:
    // ERROR_MORE_DATA above. Should another failure ever count bytes, they
    // arrived before it and are input like any other (see ReadResult).
    return {got, static_cast<int>(error)};
  }
}

// Whether a console or pipe read would wait is not asked here: the filter
// writes out everything it holds before every read, as it does for files.
ReadResult StdinSource::ReadReady(std::uint8_t* /*buffer*/, std::size_t /*capacity*/) {
  return {0, 0, true};
}

struct StdoutSink::State {
  HANDLE handle = GetStdHandle(STD_OUTPUT_HANDLE);
  // Windows has no gather write: small pieces are joined here first.
  std::unique_ptr<std::uint8_t[]> gather =
      std::make_unique_for_overwrite<std::uint8_t[]>(kGatherSize);
};

StdoutSink::StdoutSink() : state_(std::make_unique<State>()) { SetBinary(stdout, state_->handle); }

StdoutSink::~StdoutSink() = default;

std::size_t StdoutSink::WriteUnit() const { return 0; }

// Where reads and writes are placed matters to the copies of Linux's
// kernel; here every placement is taken as good as another.
std::uint64_t StdinSource::Position() const { return 0; }
std::uint64_t StdoutSink::Position() const { return 0; }

int StdoutSink::WriteAll(const Piece* pieces, std::size_t count) {
  const HANDLE handle = state_->handle;
  if (!Usable(handle)) return ERROR_INVALID_HANDLE;
  const std::size_t chunk = IsConsole(handle) ? kConsoleChunk : kMaxTransfer;
  std::uint8_t* const gather = state_->gather.get();
  std::size_t gathered = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const Piece& piece = pieces[i];
    if (piece.size <= kGatherSize - gathered) {
      std::memcpy(gather + gathered, piece.data, piece.size);
      gathered += piece.size;
      continue;
    }
    if (const int error = WriteSpan(handle, gather, gathered, chunk)) return error;
    gathered = 0;
    if (piece.size < kGatherSize / 2) {
      std::memcpy(gather, piece.data, piece.size);
      gathered = piece.size;
    } else if (const int error = WriteSpan(handle, piece.data, piece.size, chunk)) {
      return error;
    }
  }
  return WriteSpan(handle, gather, gathered, chunk);
}

// WriteFile reports every failure when it happens; nothing is deferred to the
// close. Standard output stays open for the C runtime, which closes it at exit.
int CloseStdout() { return 0; }

std::string ErrorText(int error) {
  char text[512];
  DWORD length =
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                     static_cast<DWORD>(error), MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), text,
                     sizeof text, nullptr);
  if (length == 0) return "error " + std::to_string(error);
  // System messages end in ".\r\n"; the messages here end in neither.
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' ||
                        text[length - 1] == ' ' || text[length - 1] == '.')) {
    --length;
  }
  return std::string(text, length);
}

}  // namespace reframe
