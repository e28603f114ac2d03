// SPDX-License-Identifier: MIT
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "reframe/platform_io.h"

namespace reframe {
namespace {

constexpr std::size_t kMaxIov = std::min<std::size_t>(IOV_MAX, 1024);
// read() and write() may refuse counts above SSIZE_MAX; stay well below.
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;
// A pipe's capacity where the system does not tell it: 16 pages on Linux.
constexpr std::size_t kDefaultPipeCapacity = std::size_t{64} << 10;
// What pipes on either side are grown to. The stages of a pipeline wake each
// other whenever a pipe fills or empties: every 64 KiB with the default, far
// less often with this. It is also the most an unprivileged process may ask
// for unless the system's pipe-max-size says otherwise.
constexpr int kGrownPipeCapacity = 1 << 20;

// The capacity of the pipe `fd`, grown to kGrownPipeCapacity first where it is
// smaller and the system agrees; 0 where the system does not tell. The pipe
// belongs to the process at its other end as much as to this one: it may now
// hold up to this much for both, in kernel memory charged to the user who
// made it. A refusal (the user's pipe-memory limit reached, a lower
// pipe-max-size, no such call) leaves the pipe as it was and is no error.
std::size_t GrowPipe(int fd) {
#if defined(F_GETPIPE_SZ) && defined(F_SETPIPE_SZ)
  const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
  if (capacity <= 0) return 0;
  if (capacity < kGrownPipeCapacity) {
    const int grown = ::fcntl(fd, F_SETPIPE_SZ, kGrownPipeCapacity);
    if (grown > 0) return static_cast<std::size_t>(grown);
  }
  return static_cast<std::size_t>(capacity);
#else
  static_cast<void>(fd);
  return 0;
#endif
}

// Waits until `fd` is ready for `events`. Returns 0 or the error of poll().
int WaitFor(int fd, short events) {
  pollfd entry{fd, events, 0};
  for (;;) {
    if (::poll(&entry, 1, -1) >= 0) return 0;
    if (errno != EINTR) return errno;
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

}  // namespace

struct StdinSource::State {
  int fd = STDIN_FILENO;
  // How to tell whether a read would wait for input. A regular file never
  // waits for a producer, so its reads are always ready.
  enum class Probe { kNone, kNoWaitRead, kPoll } probe = Probe::kPoll;
};

StdinSource::StdinSource() : state_(std::make_unique<State>()) {
  struct stat status {};
  if (::fstat(state_->fd, &status) != 0) return;
  if (S_ISFIFO(status.st_mode)) GrowPipe(state_->fd);
  if (S_ISREG(status.st_mode)) {
    state_->probe = State::Probe::kNone;
  } else if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)) {
    // One system call for both the question and the read.
    state_->probe = State::Probe::kNoWaitRead;
  }
}

StdinSource::~StdinSource() = default;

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
      if (n >= 0) return {static_cast<std::size_t>(n), 0};
      const int error = errno;
      if (error == EINTR) continue;
      if (WouldBlock(error)) return {0, 0, true};
      if (error != EOPNOTSUPP && error != EINVAL && error != ENOSYS) return {0, error};
      // A kernel or stream without the call or the flag: poll() tells from
      // now on.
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
  // A pipe's capacity, or 0 for anything else. A pipe takes writes of whole
  // multiples of it best: they fill its pages and wait for the reader less.
  std::size_t unit = 0;
};

StdoutSink::StdoutSink() : state_(std::make_unique<State>()) {
  struct stat status {};
  if (::fstat(state_->fd, &status) != 0 || !S_ISFIFO(status.st_mode)) return;
  const std::size_t capacity = GrowPipe(state_->fd);
  state_->unit = capacity > 0 ? capacity : kDefaultPipeCapacity;
}

StdoutSink::~StdoutSink() = default;

std::size_t StdoutSink::WriteUnit() const { return state_->unit; }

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
