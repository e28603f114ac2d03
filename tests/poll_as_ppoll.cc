// SPDX-License-Identifier: MIT
// Preloaded (LD_PRELOAD) into the filter and its tests, this makes poll()
// reach the kernel as ppoll(), as it does where the kernel has no poll call
// (arm64), so the system-call tests can prove on this host that they read
// such a log right.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <csignal>

extern "C" int poll(pollfd* fds, nfds_t nfds, int timeout) {
  timespec limit{};
  limit.tv_sec = timeout / 1000;
  limit.tv_nsec = static_cast<long>(timeout % 1000) * 1000000L;
  return static_cast<int>(
      syscall(SYS_ppoll, fds, nfds, timeout < 0 ? nullptr : &limit, nullptr, _NSIG / 8));
}
