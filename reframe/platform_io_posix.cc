// SPDX-License-Identifier: MIT
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>
#ifdef __linux__
#include <linux/magic.h>
#include <sys/statfs.h>
#endif
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "reframe/platform_io.h"
#include "reframe/stream.h"

namespace reframe {
namespace {

constexpr std::size_t kMaxIov = std::min<std::size_t>(IOV_MAX, 1024);
// read() and write() may refuse counts above SSIZE_MAX; stay well below.
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;
// A pipe's capacity where the system does not tell it: 16 pages on Linux.
constexpr std::size_t kDefaultPipeCapacity = std::size_t{64} << 10;

// Pipe growth. The stages of a pipeline wake each other whenever a pipe
// fills or empties; a larger pipe lets them run further apart and wake each
// other less. Each process spends a budget of pipe memory on the pipes it
// may grow: the output pipe alone gets all of it, since a pipe that holds
// only one of the program's writes (up to kStageSize, 256 KiB) makes writer
// and reader take turns, where one that holds two lets them overlap; with
// pipes on both sides, each gets half. A stage of a pipeline so holds at
// most this much, as it did with both its pipes at 256 KiB.
constexpr int kGrowthBudget = 512 << 10;
// A pipe at least this large, grown or found so, is written like a file.
constexpr int kWrittenLikeAFile = 256 << 10;
// A pipe's memory is charged to the user who made it, for as long as it
// lives, against a per-user limit (pipe-user-pages-soft: 64 MiB by
// default). Past it, each new pipe of that user gets 8 KiB instead of
// 64 KiB, whatever program makes it. So a pipe is grown only while a new
// pipe of the user could still be grown to this much (or to pipe-max-size,
// where that is lower): the growth never takes the last of the user's pipe
// memory, and near the limit nothing is grown at all.
constexpr int kRoomToSpare = 1 << 20;
static_assert(kGrowthBudget / 2 >= kWrittenLikeAFile,
              "a grown pipe that is still written in units");
static_assert(kWrittenLikeAFile > static_cast<int>(kDefaultPipeCapacity),
              "growth that does not make a pipe larger");

// The capacity of the pipe `fd`, or 0 where the system does not tell.
int PipeCapacity(int fd) {
#ifdef F_GETPIPE_SZ
  return std::max(::fcntl(fd, F_GETPIPE_SZ), 0);
#else
  static_cast<void>(fd);
  return 0;
#endif
}

#if defined(__linux__) && defined(F_GETPIPE_SZ) && defined(F_SETPIPE_SZ)
// The number that the system file `path` holds, or nullopt where it cannot
// be read.
std::optional<long> ReadNumber(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[24];
  const ssize_t n = ::pread(fd, text, sizeof text, 0);
  // Read-only: closing it loses nothing.
  static_cast<void>(::close(fd));
  long value = 0;
  if (n <= 0 || std::from_chars(text, text + n, value).ec != std::errc()) return std::nullopt;
  return value;
}

// Whether this process may grow the pipe `fd` on its account: the room check
// below probes the account of this process's real user, and the kernel
// exempts a privileged process from the limits altogether, so growth is
// sound only for a pipe charged to that same user. The kernel does not say
// whom a pipe is charged to (the real user of the process that made it);
// the owner that fstat() reports for an anonymous pipe (that process's
// effective user) stands in for it. So: an anonymous pipe (on the kernel's
// pipe file system, not a named FIFO, which is charged to whoever opened it
// first), owned by a user who is both this process's real and effective
// user. Under sudo, or as a service reading another user's pipe, nothing is
// grown. Anything the system will not tell counts as no.
//
// Inside a user namespace that does not map the pipe's maker, fstat() shows
// the overflow user (overflowuid) in its place, and a process that runs as
// that same id there would take another user's pipe for its own. So a pipe
// shown as owned by the overflow user is never grown, nor any pipe where the
// overflow user cannot be read.
bool MayGrow(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISFIFO(status.st_mode)) return false;
  struct statfs where {};
  if (::fstatfs(fd, &where) != 0 || where.f_type != PIPEFS_MAGIC) return false;
  if (status.st_uid != ::getuid() || status.st_uid != ::geteuid()) return false;
  const std::optional<long> overflow = ReadNumber("/proc/sys/kernel/overflowuid");
  return overflow && *overflow >= 0 && static_cast<uid_t>(*overflow) != status.st_uid;
}

// Whether a new pipe of this user could be given `size` bytes now: a probe
// pipe, made, grown and closed. A user over the soft limit gets a probe
// smaller than the default, and that answers no as well. A pipe2() that
// reports success without making a pipe (a sandbox or an interposed library
// may answer so) leaves the descriptors -1: descriptors this process did not
// get are never used or closed. A probe given a standard stream's
// descriptor (that stream was closed) answers no, and is closed at once, so
// that the stream stays closed.
bool RoomForPipe(int size) {
  int probe[2] = {-1, -1};
  if (::pipe2(probe, O_CLOEXEC) != 0) return false;
  if (probe[0] < 0 || probe[1] < 0 || probe[0] == probe[1]) return false;
  const bool room = probe[0] > STDERR_FILENO && probe[1] > STDERR_FILENO &&
                    PipeCapacity(probe[0]) >= static_cast<int>(kDefaultPipeCapacity) &&
                    ::fcntl(probe[0], F_SETPIPE_SZ, size) >= size && PipeCapacity(probe[0]) >= size;
  // Closing a pipe that nothing was written to loses nothing.
  static_cast<void>(::close(probe[0]));
  static_cast<void>(::close(probe[1]));
  return room;
}

// The system's pipe-max-size, the most an unprivileged process may give a
// pipe; 0 where it cannot be read.
int PipeMaxSize() {
  const std::optional<long> size = ReadNumber("/proc/sys/fs/pipe-max-size");
  return size && *size > 0 && *size <= INT_MAX ? static_cast<int>(*size) : 0;
}

// What the pipe on `fd` is grown to: the whole budget for the output pipe
// alone, half of it for each where both standard streams are pipes this
// process may grow, and nothing for a stream it may not grow.
int GrowthTarget(int fd) {
  if (!MayGrow(fd)) return 0;
  const int other = fd == STDIN_FILENO ? STDOUT_FILENO : STDIN_FILENO;
  return fd == STDOUT_FILENO && !MayGrow(other) ? kGrowthBudget : kGrowthBudget / 2;
}
#endif

// Grows the pipe `fd` to GrowthTarget(), or to pipe-max-size where that is
// lower, if it is smaller and the user's pipe memory keeps room to spare
// (kRoomToSpare). The pipe belongs to the process at its other end as much
// as to this one: it may now hold up to this much for both. A refusal (no
// room to spare, another user's pipe, the system's limits, no such call, a
// call that answers without doing its work) leaves the pipe as it was and
// is no error.
void GrowPipe(int fd) {
#if defined(__linux__) && defined(F_GETPIPE_SZ) && defined(F_SETPIPE_SZ)
  int target = GrowthTarget(fd);
  const int capacity = PipeCapacity(fd);
  if (capacity <= 0 || capacity >= target) return;
  // Never past pipe-max-size: the kernel holds an unprivileged process to
  // it, and a privileged one keeps to it all the same.
  const int max_size = PipeMaxSize();
  if (max_size > 0) target = std::min(target, max_size);
  if (target <= capacity) return;
  if (!RoomForPipe(kRoomToSpare)) {
    // No room, or a pipe-max-size below what the probe asked: then the
    // room asked is what that allows.
    if (max_size <= 0 || max_size >= kRoomToSpare || !RoomForPipe(max_size)) return;
  }
  // Asked again: the program at the other end may have grown the pipe
  // while the probe ran, and a larger pipe is left as it is.
  const int now = PipeCapacity(fd);
  if (now <= 0 || now >= target) return;
  static_cast<void>(::fcntl(fd, F_SETPIPE_SZ, target));
#else
  static_cast<void>(fd);
#endif
}

// Whether `error` from an optional call says that the call was refused,
// not that it failed: a kernel without the call (ENOSYS) or the flag
// (EINVAL, EOPNOTSUPP), or a sandbox that forbids it (EPERM, EACCES, the
// usual answers of seccomp profiles). The caller then takes the plain path.
bool Refused(int error) {
  return error == ENOSYS || error == EINVAL || error == EOPNOTSUPP || error == EPERM ||
         error == EACCES;
}

// Waits until `fd` is ready for `events`, or has a hang-up or an error
// pending. Returns 0 or the error of poll(); EBADF where poll() finds the
// descriptor invalid (POLLNVAL). A pending error (POLLERR) returns 0: the
// read or write that the caller then makes again fails with the error's
// own code, which poll() does not tell. Where poll() is refused (a
// sandbox), or answers at once that nothing is ready, a pause of a
// millisecond stands in for the wait, and the caller makes its call again;
// should the pause be refused too, the run ends with poll()'s error (EAGAIN
// for a poll() that answered at once).
int WaitFor(int fd, short events) {
  pollfd entry{fd, events, 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, -1);
    if (ready > 0) return (entry.revents & POLLNVAL) != 0 ? EBADF : 0;
    // 0, which a wait without a time limit never returns: a sandbox or an
    // interposed library answered without waiting, as good as a refusal.
    const int error = ready == 0 ? EAGAIN : errno;
    if (error == EINTR) continue;
    if (ready != 0 && !Refused(error)) return error;
    const timespec pause{0, 1000000};
    if (::nanosleep(&pause, nullptr) == 0 || errno == EINTR) return 0;
    return error;
  }
}

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

constexpr ReadResult kWouldWait{0, 0, true};

// Reads `fd` if poll() says a read returns at once, without waiting in
// either call. Input, its end (POLLHUP) and a pending error (POLLERR, which
// the read then reports) are ready; anything else, POLLNVAL and a failing
// poll() included, counts as "would wait", which is always safe: the caller
// writes out what it holds and then reads in earnest.
//
// The one read after a ready poll() does not wait either on a non-blocking
// descriptor: EAGAIN there (spurious readiness, or another reader of the same
// pipe took the bytes first) is "would wait" too. A blocking descriptor has
// no read that is sure not to wait here, short of changing its flags, which
// it shares with every other process that holds it; if another reader takes
// the bytes between the two calls, that read waits for the next input.
ReadResult ReadAfterPoll(int fd, std::uint8_t* buffer, std::size_t capacity) {
  pollfd entry{fd, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&entry, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0 || (entry.revents & POLLNVAL) != 0 ||
      (entry.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
    return kWouldWait;
  }
  const ssize_t n = ::read(fd, buffer, std::min(capacity, kMaxTransfer));
  if (n >= 0) return {static_cast<std::size_t>(n), 0};
  const int error = errno;
  // Interrupted, the read might wait if made again; the caller's read does.
  if (error == EINTR || WouldBlock(error)) return kWouldWait;
  return {0, error};
}

// The position of a regular file's descriptor: where the next read or
// write lands; a write to a file opened to append (O_APPEND) lands at its
// end. 0 where the system does not tell; only the placement of buffers
// depends on it.
std::uint64_t FilePosition(int fd, const struct stat& status, bool writing) {
  const int flags = writing ? ::fcntl(fd, F_GETFL) : 0;
  const off_t at =
      flags >= 0 && (flags & O_APPEND) != 0 ? status.st_size : ::lseek(fd, 0, SEEK_CUR);
  return at > 0 ? static_cast<std::uint64_t>(at) : 0;
}

}  // namespace

struct StdinSource::State {
  int fd = STDIN_FILENO;
  // How to tell whether a read would wait for input. A regular file never
  // waits for a producer, so its reads are always ready.
  enum class Probe { kNone, kNoWaitRead, kPoll } probe = Probe::kPoll;
  std::uint64_t position = 0;  // a regular file's, at the start
};

StdinSource::StdinSource() : state_(std::make_unique<State>()) {
  struct stat status {};
  if (::fstat(state_->fd, &status) != 0) return;
  // Reads take the same sizes whatever the pipe's capacity: whether it
  // was grown does not matter here.
  if (S_ISFIFO(status.st_mode)) GrowPipe(state_->fd);
  if (S_ISREG(status.st_mode)) {
    state_->probe = State::Probe::kNone;
    state_->position = FilePosition(state_->fd, status, false);
  } else if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)) {
    // One system call for both the question and the read.
    state_->probe = State::Probe::kNoWaitRead;
  }
}

StdinSource::~StdinSource() = default;

std::uint64_t StdinSource::Position() const { return state_->position; }

ReadResult StdinSource::Read(std::uint8_t* buffer, std::size_t capacity) {
  const int fd = state_->fd;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, std::min(capacity, kMaxTransfer));
    if (n >= 0) return {static_cast<std::size_t>(n), 0};
    const int error = errno;
    if (error == EINTR) continue;
    if (!WouldBlock(error)) return {0, error};
    if (const int wait_error = WaitFor(fd, POLLIN)) return {0, wait_error};
  }
}

ReadResult StdinSource::ReadReady(std::uint8_t* buffer, std::size_t capacity) {
  const int fd = state_->fd;
#ifdef RWF_NOWAIT
  if (state_->probe == State::Probe::kNoWaitRead) {
    iovec into{buffer, std::min(capacity, kMaxTransfer)};
    for (;;) {
      const ssize_t n = ::preadv2(fd, &into, 1, -1, RWF_NOWAIT);
      if (n > 0) return {static_cast<std::size_t>(n), 0};
      // 0 is the end of the input, or a sandbox or an interposed library
      // answering without reading: the plain read that follows "would wait"
      // tells them apart, once what is held is out.
      if (n == 0) return kWouldWait;
      const int error = errno;
      if (error == EINTR) continue;
      if (WouldBlock(error)) return kWouldWait;
      if (!Refused(error)) return {0, error};
      // A kernel or stream without the call or the flag, or a sandbox that
      // refuses it: poll() tells from now on.
      state_->probe = State::Probe::kPoll;
      break;
    }
  }
#endif
  if (state_->probe == State::Probe::kNone) return Read(buffer, capacity);
  return ReadAfterPoll(fd, buffer, capacity);
}

struct StdoutSink::State {
  int fd = STDOUT_FILENO;
  // The write unit: the capacity of a pipe that was not grown, and 0 for a
  // grown pipe and anything else. A pipe of the default capacity takes
  // writes of whole multiples of it best: they fill its pages and wait for
  // the reader less. A grown pipe is written like a file: everything before
  // every read, which no unit is worth holding output for.
  std::size_t unit = 0;
  std::uint64_t position = 0;  // a regular file's, at the start
};

StdoutSink::StdoutSink() : state_(std::make_unique<State>()) {
  struct stat status {};
  if (::fstat(state_->fd, &status) != 0) return;
  if (S_ISREG(status.st_mode)) state_->position = FilePosition(state_->fd, status, true);
  if (!S_ISFIFO(status.st_mode)) return;
  GrowPipe(state_->fd);
  // Grown now, or already by whoever made it or by another program of a
  // pipeline: asked again, so that a call that answered without doing its
  // work changes nothing.
  const int capacity = PipeCapacity(state_->fd);
  if (capacity >= kWrittenLikeAFile) return;
  state_->unit = capacity > 0 ? static_cast<std::size_t>(capacity) : kDefaultPipeCapacity;
}

StdoutSink::~StdoutSink() = default;

std::size_t StdoutSink::WriteUnit() const { return state_->unit; }

std::uint64_t StdoutSink::Position() const { return state_->position; }

int StdoutSink::WriteAll(const Piece* pieces, std::size_t count) {
  const int fd = state_->fd;
  iovec iov[kMaxIov];
  std::size_t next = 0;
  while (next < count) {
    int iov_count = 0;
    std::size_t batch_bytes = 0;
    for (; next < count && static_cast<std::size_t>(iov_count) < kMaxIov; ++next) {
      if (pieces[next].size == 0) continue;
      if (batch_bytes + pieces[next].size > kMaxTransfer && iov_count > 0) break;
      iov[iov_count++] = {const_cast<std::uint8_t*>(pieces[next].data), pieces[next].size};
      batch_bytes += pieces[next].size;
    }
    iovec* pending = iov;
    while (iov_count > 0) {
      const ssize_t n = ::writev(fd, pending, iov_count);
      if (n < 0) {
        const int error = errno;
        if (error == EINTR) continue;
        if (!WouldBlock(error)) return error;
        if (const int wait_error = WaitFor(fd, POLLOUT)) return wait_error;
        continue;
      }
      // A device that takes nothing without an error is as good as full.
      if (n == 0) return ENOSPC;
      auto written = static_cast<std::size_t>(n);
      while (iov_count > 0 && written >= pending->iov_len) {
        written -= pending->iov_len;
        ++pending;
        --iov_count;
      }
      if (iov_count > 0) {
        pending->iov_base = static_cast<std::uint8_t*>(pending->iov_base) + written;
        pending->iov_len -= written;
      }
    }
  }
  return 0;
}

int CloseStdout() {
  if (::close(STDOUT_FILENO) == 0) return 0;
  const int error = errno;
  // After EINTR the descriptor is gone on Linux and its fate unknown elsewhere;
  // retrying could close a descriptor reused by now.
  return error == EBADF || error == EINTR ? 0 : error;
}

std::string ErrorText(int error) { return std::strerror(error); }

}  // namespace reframe
