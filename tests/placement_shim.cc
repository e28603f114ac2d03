// SPDX-License-Identifier: MIT
// Preloaded (LD_PRELOAD) into the filter, this tallies how the system's
// copies between its buffers and the files on standard input and output are
// placed. For each read from fd 0 and each piece of each write to fd 1, the
// copy's destination and source are the buffer and the file position (or the
// other way round), and its distance is destination minus source modulo a
// page (4096 bytes). At exit it writes, for each distance that any bytes
// were copied at, a line
//
//   read DISTANCE BYTES      or      write DISTANCE BYTES
//
// to the file that REFRAME_TEST_PLACEMENT names. Streams that are no regular
// file (no position) are not counted.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

using ReadCall = ssize_t (*)(int, void*, size_t);
using WriteCall = ssize_t (*)(int, const void*, size_t);
using WritevCall = ssize_t (*)(int, const iovec*, int);

// Bytes copied at each distance.
using Tally = std::uint64_t[4096];

Tally reads;
Tally writes;

void Note(Tally& tally, std::uintptr_t destination, std::uintptr_t source, std::size_t bytes) {
  tally[(destination - source) % 4096] += bytes;
}

// Where the next read of `fd`, or with `writing` the next write, lands, or
// -1 for a stream without a position; errno is kept. A file opened to
// append is written at its end, and read at its offset.
off_t PositionOf(int fd, bool writing) {
  const int saved = errno;
  off_t at = lseek(fd, 0, SEEK_CUR);
  struct stat status {};
  const int flags = writing ? fcntl(fd, F_GETFL) : 0;
  if (at >= 0 && flags >= 0 && (flags & O_APPEND) != 0 && fstat(fd, &status) == 0) {
    at = status.st_size;
  }
  errno = saved;
  return at;
}

// `written` bytes of `pieces` went to the file from `at` on.
void NoteWrites(off_t at, const iovec* pieces, int count, ssize_t written) {
  if (at < 0 || written <= 0) return;
  auto left = static_cast<std::size_t>(written);
  auto position = static_cast<std::uintptr_t>(at);
  for (int i = 0; i < count && left > 0; ++i) {
    const std::size_t n = pieces[i].iov_len < left ? pieces[i].iov_len : left;
    Note(writes, position, reinterpret_cast<std::uintptr_t>(pieces[i].iov_base), n);
    position += n;
    left -= n;
  }
}

template <typename Call>
Call Next(const char* name) {
  return reinterpret_cast<Call>(dlsym(RTLD_NEXT, name));
}

__attribute__((destructor)) void Report() {
  const char* path = std::getenv("REFRAME_TEST_PLACEMENT");
  if (path == nullptr) return;
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  static const WriteCall real_write = Next<WriteCall>("write");
  for (const auto& [name, tally] : {std::pair<const char*, const Tally&>{"read", reads},
                                    std::pair<const char*, const Tally&>{"write", writes}}) {
    for (std::size_t distance = 0; distance < 4096; ++distance) {
      if (tally[distance] == 0) continue;
      char line[64];
      const int n = std::snprintf(line, sizeof line, "%s %zu %llu\n", name, distance,
                                  static_cast<unsigned long long>(tally[distance]));
      // A short report fails the test that reads it.
      static_cast<void>(real_write(fd, line, static_cast<std::size_t>(n)));
    }
  }
  static_cast<void>(close(fd));
}

}  // namespace

// The parameters are named as the C library's headers name them.
extern "C" ssize_t read(int fd, void* buf, size_t nbytes) {
  static const ReadCall real = Next<ReadCall>("read");
  const off_t at = fd == 0 ? PositionOf(fd, false) : -1;
  const ssize_t n = real(fd, buf, nbytes);
  if (at >= 0 && n > 0) {
    Note(reads, reinterpret_cast<std::uintptr_t>(buf), static_cast<std::uintptr_t>(at),
         static_cast<std::size_t>(n));
  }
  return n;
}

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
  static const WriteCall real = Next<WriteCall>("write");
  const off_t at = fd == 1 ? PositionOf(fd, true) : -1;
  const ssize_t written = real(fd, buf, n);
  const iovec piece{const_cast<void*>(buf), n};
  NoteWrites(at, &piece, 1, written);
  return written;
}

extern "C" ssize_t writev(int fd, const struct iovec* iovec, int count) {
  static const WritevCall real = Next<WritevCall>("writev");
  const off_t at = fd == 1 ? PositionOf(fd, true) : -1;
  const ssize_t n = real(fd, iovec, count);
  NoteWrites(at, iovec, count, n);
  return n;
}
