// SPDX-License-Identifier: MIT
// Runs the built executable as a child process with chosen standard streams,
// feeds its input and collects its output, with a time limit on every wait;
// and reads the strace logs of such runs.
#ifndef REFRAME_TESTS_PROCESS_HARNESS_H_
#define REFRAME_TESTS_PROCESS_HARNESS_H_

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/records.h"
#include "tests/reference.h"

namespace reframe_test {

// Built for another machine, the program under test runs through this
// emulator (and so does the test); empty when built for this one.
inline constexpr char kEmulator[] = REFRAME_EMULATOR;
inline constexpr bool kEmulated = kEmulator[0] != '\0';

using Clock = std::chrono::steady_clock;

// A run whose plumbing cannot be set up throws this: the test stops there,
// naming the step, rather than running on to fail somewhere unrelated.
class SetUpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws SetUpError for `what`, with errno's text, unless `ok`.
inline void Require(bool ok, const std::string& what) {
  if (!ok) throw SetUpError("set-up failed: " + what + ": " + std::strerror(errno));
}

inline void SetNonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  Require(flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0, "O_NONBLOCK");
}

// Gives the pipe or FIFO `fd` a capacity of at least `size` bytes.
inline void SetPipeSize(int fd, int size) {
  if (fcntl(fd, F_GETPIPE_SZ) >= size) return;
  Require(fcntl(fd, F_SETPIPE_SZ, size) >= size, "F_SETPIPE_SZ " + std::to_string(size));
}

// The largest capacity up to `wanted` that this process may give a new pipe
// here, in halvings down to the default: a pipe-max-size below `wanted`, the
// user's pipe-memory limit or a filter on the call may refuse more. A test
// that needs a pipe of some size asks this first, and takes what it gets or
// skips, saying why, rather than fail in its set-up.
inline int AvailablePipeSize(int wanted) {
  int p[2];
  Require(pipe2(p, O_CLOEXEC) == 0, "a pipe to try sizes on");
  int size = wanted;
  int granted = fcntl(p[0], F_GETPIPE_SZ);
  for (; size > granted; size /= 2) {
    if (fcntl(p[0], F_SETPIPE_SZ, size) >= size) {
      granted = size;
      break;
    }
  }
  close(p[0]);
  close(p[1]);
  return granted;
}

// The system's pipe-max-size: the most an unprivileged process may give a
// pipe. 1 MiB, the kernel's default, where it cannot be read.
inline int PipeMaxSize() {
  std::ifstream file("/proc/sys/fs/pipe-max-size");
  long size = 0;
  if (!(file >> size) || size <= 0 || size > INT_MAX) return 1 << 20;
  return static_cast<int>(size);
}

// Why a pipe of `size` bytes cannot be had here, or "" when it can.
inline std::string PipeSizeRefusal(int size) {
  const int granted = AvailablePipeSize(size);
  if (granted >= size) return "";
  return "this system gives a pipe of this user at most " + std::to_string(granted) +
         " bytes here, not " + std::to_string(size) +
         " (pipe-max-size, the user's pipe-memory limit, or a filter on F_SETPIPE_SZ)";
}

// The audit architecture of this build's system calls, for a seccomp filter;
// 0 where this harness does not know it.
#if defined(__x86_64__)
inline constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#elif defined(__s390x__)
inline constexpr std::uint32_t kAuditArch = AUDIT_ARCH_S390X;
#else
inline constexpr std::uint32_t kAuditArch = 0;
#endif

// Whether this process can be made to refuse to grow pipes, as the system
// refuses a user over their pipe-memory limit: natively, where the filter
// below knows the architecture. (Under an emulator the filter would meet the
// emulator's calls, not the program's.)
inline bool CanRefusePipeGrowth() {
  // cppcheck-suppress knownConditionTrueFalse ; constant in each build, not in all
  return kAuditArch != 0 && !kEmulated;
}

// From now on, in this process and the programs it starts, fcntl(F_SETPIPE_SZ)
// fails with EPERM for every size above `allowed` bytes (for every size with
// the default 0); every other call goes through. Safe after fork(): two
// system calls. Returns false if the filter could not be installed.
inline bool RefusePipeGrowth(std::uint32_t allowed = 0) {
  // The low halves of the fcntl command and size arguments.
  constexpr std::uint32_t kHigh = std::endian::native == std::endian::big ? 4 : 0;
  constexpr std::uint32_t kArgLow = offsetof(seccomp_data, args[1]) + kHigh;
  constexpr std::uint32_t kSizeLow = offsetof(seccomp_data, args[2]) + kHigh;
  const sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fcntl, 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArgLow),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, F_SETPIPE_SZ, 0, 3),
      // The kernel takes the size as an unsigned int.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kSizeLow),
      BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, allowed, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program = {static_cast<unsigned short>(std::size(filter)),
                              const_cast<sock_filter*>(filter)};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Whether this process can have the system refuse chosen calls to the
// program: natively, where the filter below knows the architecture.
inline bool CanRefuseCalls() {
  // cppcheck-suppress knownConditionTrueFalse ; constant in each build, not in all
  return kAuditArch != 0 && !kEmulated;
}

// A system call that the child's seccomp filter answers itself: `call` (a
// SYS_ number) on descriptor `fd` (its first argument; -1 for any), with
// `arg1` as its second argument (such as an fcntl command; -1 for any),
// returns -`error`, or 0 when `error` is 0, without reaching the kernel. This
// is how a sandbox or an older kernel refuses a call, how a sandbox or an
// interposed library answers one without doing its work, and how a device
// that takes no bytes answers a write.
struct RefusedCall {
  long call;
  int fd;
  int error;
  long arg1 = -1;
};

// From now on, in this process and the programs it starts, `refused` is
// answered as it says; every other call goes through. Safe after fork():
// two system calls. Returns false if the filter could not be installed.
inline bool RefuseCall(const RefusedCall& refused) {
  // The low halves of the first two arguments.
  constexpr std::uint32_t kHigh = std::endian::native == std::endian::big ? 4 : 0;
  constexpr std::uint32_t kArg0Low = offsetof(seccomp_data, args[0]) + kHigh;
  constexpr std::uint32_t kArg1Low = offsetof(seccomp_data, args[1]) + kHigh;
  const bool any_fd = refused.fd < 0;
  const bool any_arg1 = refused.arg1 < 0;
  const sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(refused.call), 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArg0Low),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(refused.fd), 0,
               static_cast<std::uint8_t>(any_fd ? 0 : 3)),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArg1Low),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(refused.arg1), 0,
               static_cast<std::uint8_t>(any_arg1 ? 0 : 1)),
      BPF_STMT(BPF_RET | BPF_K,
               SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(refused.error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program = {static_cast<unsigned short>(std::size(filter)),
                              const_cast<sock_filter*>(filter)};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The capacity of the pipe or FIFO `fd`.
inline int PipeCapacity(int fd) { return fcntl(fd, F_GETPIPE_SZ); }

// The program's pipe growth as the tests expect it; the one place to change
// when the program's growth changes. The program grows a pipe of its own
// user smaller than its target to that size, or to pipe-max-size where that
// is lower, while a new pipe of its user could still be given kRoomToSpare
// (or pipe-max-size, where that is lower); a larger pipe is left as it is.
// The target is kGrownPipeSize for each where both standard streams are
// pipes it may grow, and kGrownOutputAlone for an output pipe alone.
inline constexpr int kDefaultPipeSize = 64 << 10;  // a new pipe, 16 pages
inline constexpr int kGrownPipeSize = 256 << 10;
inline constexpr int kGrownOutputAlone = 512 << 10;
inline constexpr int kRoomToSpare = 1 << 20;

// The system call that poll() makes: ppoll where the kernel has no poll
// call (arm64). A filter that refuses "poll" refuses both.
#ifdef SYS_poll
inline constexpr long kPollCall = SYS_poll;
#else
inline constexpr long kPollCall = SYS_ppoll;
#endif

// A user other than this process's, to make pipes as. Not nobody (65534),
// which is also the usual overflow user, whose pipes are never grown for
// another reason.
inline constexpr uid_t kOtherUser = 65533;
// A third user, for a set-user-ID run of two users other than this process's.
inline constexpr uid_t kThirdUser = 65532;

// The real and effective users of a program run as a set-user-ID program
// runs: started by `real`, with the rights of the program's owner,
// `effective`.
struct SetUserIdRun {
  uid_t real;
  uid_t effective;
};

// How the system answers the program's requests to grow its pipes.
enum class PipeGrowth {
  kAllowed,  // as it answers this test process
  kRefused,  // every request refused
  // Requests above kGrownPipeSize refused: the program's check that the
  // user's pipe memory has room to spare fails where its growth would not,
  // as for a user near the limit.
  kNearLimit,
  // The program and the pipes it is given belong to an unprivileged user
  // over its pipe-memory limit (pipe-user-pages-soft), whose new pipes get
  // 8 KiB and may not grow: a test run as root runs the program as a user of
  // its own, which holds large pipes until its new ones get less than the
  // default; one run as an ordinary user uses its own account.
  kUserOverLimit,
  // pipe-max-size seen as half of kDefaultPipeSize, of kGrownPipeSize or of
  // kRoomToSpare: a file saying so bound over /proc/sys/fs/pipe-max-size in
  // a mount namespace of the program's own, and larger sizes refused as the
  // kernel refuses them above pipe-max-size (EPERM).
  kMaxSizeBelowDefault,
  kMaxSizeBelowGrowth,
  kMaxSizeBelowRoom,
};

// The pipe-max-size the program is shown, or 0 to show the system's.
inline int ShownPipeMaxSize(PipeGrowth growth) {
  switch (growth) {
    case PipeGrowth::kMaxSizeBelowDefault:
      return kDefaultPipeSize / 2;
    case PipeGrowth::kMaxSizeBelowGrowth:
      return kGrownPipeSize / 2;
    case PipeGrowth::kMaxSizeBelowRoom:
      return kRoomToSpare / 2;
    default:
      return 0;
  }
}

// For a test's trace: "" for kAllowed.
inline std::string Describe(PipeGrowth growth) {
  switch (growth) {
    case PipeGrowth::kAllowed:
      break;
    case PipeGrowth::kRefused:
      return ", pipe growth refused";
    case PipeGrowth::kNearLimit:
      return ", pipe memory near its limit";
    case PipeGrowth::kUserOverLimit:
      return ", a user over its pipe-memory limit";
    case PipeGrowth::kMaxSizeBelowDefault:
    case PipeGrowth::kMaxSizeBelowGrowth:
    case PipeGrowth::kMaxSizeBelowRoom:
      return ", pipe-max-size " + std::to_string(ShownPipeMaxSize(growth));
  }
  return "";
}

// What the program meets when it grows a pipe.
struct PipeSystem {
  int max_size;  // what /proc/sys/fs/pipe-max-size says
  // The largest capacity the program may give a pipe (halvings from
  // kRoomToSpare down, as AvailablePipeSize finds them).
  int grantable;
  bool new_pipes_whole;  // a new pipe of its user gets kDefaultPipeSize or more
};

inline PipeSystem SystemFor(PipeGrowth growth) {
  PipeSystem system{PipeMaxSize(), AvailablePipeSize(kRoomToSpare), true};
  switch (growth) {
    case PipeGrowth::kAllowed:
      break;
    case PipeGrowth::kRefused:
      system.grantable = 0;
      break;
    case PipeGrowth::kNearLimit:
      system.grantable = std::min(system.grantable, kGrownPipeSize);
      break;
    case PipeGrowth::kUserOverLimit:
      system.grantable = 0;
      system.new_pipes_whole = false;
      break;
    case PipeGrowth::kMaxSizeBelowDefault:
    case PipeGrowth::kMaxSizeBelowGrowth:
    case PipeGrowth::kMaxSizeBelowRoom:
      system.max_size = ShownPipeMaxSize(growth);
      system.grantable = std::min(system.grantable, system.max_size);
      break;
  }
  return system;
}

// The capacity the program leaves a pipe of `capacity` bytes at, made by
// the user it runs as, in `system`, where its target for that pipe is
// `target` (kGrownPipeSize, or kGrownOutputAlone for an output pipe alone).
inline int ExpectedPipeCapacity(const PipeSystem& system, int capacity, int target) {
  const auto room = [&](int size) { return system.new_pipes_whole && size <= system.grantable; };
  if (capacity >= target) return capacity;
  if (!room(kRoomToSpare)) {
    if (system.max_size <= 0 || system.max_size >= kRoomToSpare) return capacity;
    target = std::min(target, system.max_size);
    if (target <= capacity || !room(system.max_size)) return capacity;
  }
  return target <= system.grantable ? target : capacity;
}

// The user a test run as root gives the program for kUserOverLimit: one of
// its own, with no name, so that concurrent runs never share an account.
inline uid_t UserOverLimit() {
  if (geteuid() != 0) return geteuid();
  return static_cast<uid_t>(2000000000u + static_cast<unsigned>(getpid()) % 100000000u);
}

// While it lives, this process acts as `uid` for the pipes and files it
// makes (they are charged to and owned by that user), where it runs as root
// and `uid` is another; otherwise it changes nothing.
class ActingAs {
 public:
  explicit ActingAs(uid_t uid) : switched_(geteuid() == 0 && uid != 0) {
    if (switched_) {
      Require(setresgid(uid, uid, 0) == 0 && setresuid(uid, uid, 0) == 0,
              "acting as user " + std::to_string(uid));
    }
  }
  ~ActingAs() {
    if (switched_ && (setresuid(0, 0, 0) != 0 || setresgid(0, 0, 0) != 0)) std::abort();
  }
  ActingAs(const ActingAs&) = delete;
  ActingAs& operator=(const ActingAs&) = delete;

 private:
  bool switched_;
};

// Pipes held, as the user this process acts as, until a new pipe of that
// user gets less than kDefaultPipeSize; closed, and the descriptor limit
// raised for them put back, when this goes.
class HeldPipes {
 public:
  HeldPipes() = default;
  ~HeldPipes() {
    for (int fd : fds_) close(fd);
    if (raised_) static_cast<void>(setrlimit(RLIMIT_NOFILE, &saved_));
  }
  HeldPipes(const HeldPipes&) = delete;
  HeldPipes& operator=(const HeldPipes&) = delete;

  // Makes pipes, each grown as far as it may be, until the user is over its
  // soft limit. That takes at most soft/16 + 1 of them (the default size is
  // 16 pages): an account that has not shrunk by a few more is not limited
  // here. Returns "", or why the user could not be brought over its limit.
  std::string Fill() {
    std::ifstream soft_file("/proc/sys/fs/pipe-user-pages-soft");
    long soft = 0;
    if (!(soft_file >> soft) || soft <= 0) {
      return "the system sets no soft pipe-memory limit (pipe-user-pages-soft 0 or unreadable)";
    }
    const std::size_t most = static_cast<std::size_t>(soft) / 16 + 64;
    // A descriptor a pipe, and some to spare: the descriptor limit is
    // raised as far as that takes, or may be.
    rlimit files{};
    Require(getrlimit(RLIMIT_NOFILE, &files) == 0, "getrlimit");
    const rlim_t wanted = static_cast<rlim_t>(most) + 64;
    if (files.rlim_cur < wanted) {
      saved_ = files;
      files.rlim_cur = std::min(wanted, files.rlim_max);
      Require(setrlimit(RLIMIT_NOFILE, &files) == 0, "raising the descriptor limit");
      raised_ = true;
    }
    const std::size_t bound =
        files.rlim_cur > 64 ? std::min<std::size_t>(most, files.rlim_cur - 64) : 0;
    while (fds_.size() < bound) {
      int p[2];
      if (pipe2(p, O_CLOEXEC) != 0) {
        return std::string("a pipe of the user could not be made: ") + std::strerror(errno);
      }
      const int capacity = fcntl(p[0], F_GETPIPE_SZ);
      close(p[1]);
      if (capacity < kDefaultPipeSize) {
        close(p[0]);
        return "";
      }
      fds_.push_back(p[0]);
      // Refused near the limit, and wherever growth is: then pipes of the
      // default size fill the account.
      static_cast<void>(fcntl(p[0], F_SETPIPE_SZ, kRoomToSpare));
    }
    return "the user's new pipes still got " + std::to_string(kDefaultPipeSize) + " bytes after " +
           std::to_string(bound) + " pipes (pipe-user-pages-soft " + std::to_string(soft) +
           (bound < most ? ", and the descriptor limit allows no more" : "") +
           "): its pipe memory is not limited here";
  }

 private:
  std::vector<int> fds_;
  rlimit saved_{};
  bool raised_ = false;
};

// A temporary file that says `size` (followed by a newline), to be shown to
// the program as pipe-max-size; removed when this goes. None for 0.
class PipeMaxSizeFile {
 public:
  explicit PipeMaxSizeFile(int size) {
    if (size <= 0) return;
    char name[] = "/tmp/reframe_max_size_XXXXXX";
    const int fd = mkostemp(name, O_CLOEXEC);
    Require(fd >= 0, "mkostemp");
    path_ = name;
    const std::string text = std::to_string(size) + "\n";
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    Require(written, "writing the pipe-max-size to show");
  }
  ~PipeMaxSizeFile() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  PipeMaxSizeFile(const PipeMaxSizeFile&) = delete;
  PipeMaxSizeFile& operator=(const PipeMaxSizeFile&) = delete;
  const char* path() const { return path_.c_str(); }

 private:
  std::string path_;
};

// In a child that is about to run the program: shows it `max_size` as
// pipe-max-size, through the file `shown` (which says so) bound over
// /proc/sys/fs/pipe-max-size in a mount namespace of its own, private, so
// that nothing outside sees it. Root makes the namespace itself, another
// user in a user namespace of its own. Safe after fork(): system calls only.
// Returns 0, or the step that failed (1 to 4).
inline int ShowPipeMaxSize(const char* shown, uid_t uid) {
  if (uid == 0) {
    if (unshare(CLONE_NEWNS) != 0) return 1;
  } else {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return 1;
    // The same user inside as outside.
    char map[64];
    const int length = std::snprintf(map, sizeof map, "%u %u 1\n", uid, uid);
    const int fd = open("/proc/self/uid_map", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return 2;
    const bool mapped = write(fd, map, static_cast<std::size_t>(length)) == length;
    close(fd);
    if (!mapped) return 2;
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 3;
  if (mount(shown, "/proc/sys/fs/pipe-max-size", nullptr, MS_BIND, nullptr) != 0) return 4;
  return 0;
}

// What `answer` returns, run in a child of this process, which ends then:
// what it changes (its user, its limits, the pipes it holds) stays there.
inline std::string AnswerOfAChild(const std::function<std::string()>& answer) {
  int report[2];
  Require(pipe2(report, O_CLOEXEC) == 0, "a pipe for a child's answer");
  const pid_t pid = fork();
  Require(pid >= 0, "fork");
  if (pid == 0) {
    close(report[0]);
    std::string text;
    try {
      text = answer();
    } catch (const SetUpError& error) {
      text = error.what();
    }
    _exit(write(report[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  close(report[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    if (n < 0 && errno != EINTR) break;
  }
  close(report[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child trying it failed";
  return text;
}

// Why this machine cannot stage `growth` for the program, or "" where it
// can: each is tried once, in a child.
inline std::string WhyNotStaged(PipeGrowth growth) {
  if (growth == PipeGrowth::kAllowed) return "";
  // cppcheck-suppress knownConditionTrueFalse ; constant in each build, not in all
  if (!CanRefusePipeGrowth()) {
    return "this build cannot stage it (an emulated build, whose system calls are the "
           "emulator's, or an architecture the system-call filter does not know)";
  }
  if (growth == PipeGrowth::kUserOverLimit) {
    const uid_t uid = UserOverLimit();
    const std::string why = AnswerOfAChild([uid] {
      if (geteuid() == 0 && (setresgid(uid, uid, 0) != 0 || setresuid(uid, uid, 0) != 0)) {
        return "no second user here: root cannot act as user " + std::to_string(uid) + " (" +
               std::strerror(errno) + "; a user namespace whose map leaves it out?)";
      }
      HeldPipes held;
      return held.Fill();
    });
    return why.empty() ? "" : "cannot be made here: " + why;
  }
  const int shown = ShownPipeMaxSize(growth);
  if (shown == 0) return "";
  const PipeMaxSizeFile file(shown);
  const pid_t pid = fork();
  Require(pid >= 0, "fork");
  if (pid == 0) {
    const int step = ShowPipeMaxSize(file.path(), geteuid());
    if (step != 0) _exit(step);
    const int seen = open("/proc/sys/fs/pipe-max-size", O_RDONLY | O_CLOEXEC);
    char buffer[32] = {};
    if (seen < 0 || read(seen, buffer, sizeof buffer - 1) <= 0 ||
        std::strtol(buffer, nullptr, 10) != shown) {
      _exit(5);
    }
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  static const char* const kSteps[] = {
      "",
      "no mount namespace may be made here (unshare refused; a container or a chroot?)",
      "the user namespace's map could not be written",
      "the mounts could not be made private",
      "a file could not be bound over /proc/sys/fs/pipe-max-size",
      "the file bound over /proc/sys/fs/pipe-max-size did not show its value"};
  const int step = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
  return std::string("pipe-max-size cannot be shown low to the program here: ") +
         (step >= 1 && step <= 5 ? kSteps[step] : "the trial child failed");
}

// Each way of answering this machine can stage for the program, and why not
// each of the others.
struct PipeGrowthsHere {
  std::vector<PipeGrowth> staged;
  std::vector<std::string> not_staged;
};
inline PipeGrowthsHere StagedPipeGrowths(const std::vector<PipeGrowth>& wanted) {
  PipeGrowthsHere here;
  for (const PipeGrowth growth : wanted) {
    const std::string why = WhyNotStaged(growth);
    if (why.empty()) {
      here.staged.push_back(growth);
    } else {
      here.not_staged.push_back(Describe(growth).substr(2) + ": " + why);
    }
  }
  return here;
}
inline PipeGrowthsHere StagedPipeGrowths() {
  return StagedPipeGrowths({PipeGrowth::kAllowed, PipeGrowth::kRefused, PipeGrowth::kNearLimit,
                            PipeGrowth::kUserOverLimit, PipeGrowth::kMaxSizeBelowDefault,
                            PipeGrowth::kMaxSizeBelowGrowth, PipeGrowth::kMaxSizeBelowRoom});
}

// What standard input is. The producer's end of a pipe, FIFO, socket pair or
// pseudo-terminal is the test's; closing it ends the input (a terminal whose
// other side closes reports EIO instead).
enum class Input { kPipe, kFifo, kSocketPair, kPty, kFile, kDirectory };
enum class Output { kPipe, kDevFull, kClosed, kReaderGone };
// What standard error is: a pipe the test reads, /dev/full, or closed.
enum class ErrorOutput { kPipe, kDevFull, kClosed };

struct Plumbing {
  Input input = Input::kPipe;
  Output output = Output::kPipe;
  ErrorOutput error_output = ErrorOutput::kPipe;
  bool nonblocking_stdin = false;
  bool nonblocking_stdout = false;
  int stdin_pipe_size = 0;   // when not 0, the stdin pipe's or FIFO's capacity
  int stdout_pipe_size = 0;  // when not 0, the stdout pipe's capacity
  // The program grows the pipes on either side where the system lets it;
  // this says how the system answers (see RefusePipeGrowth()).
  PipeGrowth pipe_growth = PipeGrowth::kAllowed;
  bool ignore_sigpipe = false;
  // When set, the stdin and stdout pipes are made as this user (see
  // ActingAs), while the program runs as this process's user: pipes of
  // another user, as `reframe` meets them under sudo.
  std::optional<uid_t> pipes_owner;
  // When set, the program runs as these two users (needs root).
  std::optional<SetUserIdRun> set_user_id;
  // Calls the system refuses the program, or answers itself (see RefuseCall());
  // each needs CanRefuseCalls().
  std::vector<RefusedCall> refused_calls;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::size_t feed_chunk = SIZE_MAX;  // bytes per write into the producer's end
  std::chrono::microseconds feed_pause{0};
  std::chrono::milliseconds read_delay{0};  // before stdout is first read
  // Stdout is first read once its pipe is full: the write that filled it
  // was cut short, and the next refused.
  bool read_once_full = false;
  std::chrono::seconds time_limit{60};
  std::vector<std::string> wrapper;  // runs the executable under this command
  // The program runs in a user namespace of its own that maps no user (as
  // under unshare -U): its pipes' maker shows as the overflow user, as does
  // the program's own user.
  bool unmapped_namespace = false;
  // When set, stdin is fed from `produce` (which appends the next input and
  // returns false at the end) and stdout goes to `consume`, not to memory.
  std::function<bool(Bytes&)> produce;
  std::function<void(const std::uint8_t*, std::size_t)> consume;
};

// What the program grows its standard input's and output's pipes to in
// `setup`, where the system lets it (0: that stream is not grown). It grows
// only anonymous pipes of its own user: not a named FIFO, nor another
// user's pipes, nor pipes whose maker its user namespace does not map. With
// standard output or standard error closed it grows nothing: the probe pipe
// of its room check would take that descriptor, and a probe on a standard
// stream's descriptor answers no.
struct GrowthTargets {
  int in;
  int out;
};
inline GrowthTargets TargetsFor(const Plumbing& setup) {
  const bool own = !setup.pipes_owner && !setup.set_user_id && !setup.unmapped_namespace &&
                   setup.output != Output::kClosed && setup.error_output != ErrorOutput::kClosed;
  const bool in = own && setup.input == Input::kPipe;
  const bool out = own && setup.output != Output::kDevFull;
  return {in ? kGrownPipeSize : 0, !out ? 0 : in ? kGrownPipeSize : kGrownOutputAlone};
}

struct Outcome {
  Bytes out;
  // The capacities of the stdin and stdout pipes when the program started
  // and when it had ended; 0 where that stream is no pipe the test holds.
  int stdin_pipe_before = 0;
  int stdin_pipe_after = 0;
  int stdout_pipe_before = 0;
  int stdout_pipe_after = 0;
  std::string err;
  int exit_code = -1;  // set when the process exited
  int signal = 0;      // set when a signal ended it
  bool timed_out = false;
};

// One run of the executable. Every wait is bounded: a run that does not end in
// time is killed and reported as timed out.
class Child {
 public:
  // Sets up the streams and starts the program. With `prefill`, the input is
  // written into the stdin pipe or FIFO before the program starts (it must
  // fit); for a file it is the file's content.
  explicit Child(const Plumbing& setup, const Bytes& input = {}, bool prefill = false)
      : setup_(setup), start_(Clock::now()) {
    // A vanished child must not take the test down.
    Require(signal(SIGPIPE, SIG_IGN) != SIG_ERR, "ignoring SIGPIPE");
    const bool other_user = setup.pipe_growth == PipeGrowth::kUserOverLimit;
    Require(!other_user || (setup.wrapper.empty() && !kEmulated),
            "a user over its limit runs the program itself, with no wrapper or emulator");
    const uid_t uid = other_user ? UserOverLimit() : geteuid();
    const SetUserIdRun ids = setup.set_user_id.value_or(SetUserIdRun{uid, uid});
    Require(!setup.set_user_id || (geteuid() == 0 && setup.wrapper.empty() && !kEmulated),
            "a set-user-ID run needs root, and the program run by itself");
    int in_fd = -1;
    int gone_reader = -1;
    int out_fd = -1;
    {
      // The user's account is filled first, so that the pipes made for the
      // program are what a new pipe of that user gets.
      ActingAs as_user(setup.pipes_owner ? *setup.pipes_owner : uid);
      if (other_user) {
        const std::string why = held_.Fill();
        if (!why.empty()) throw SetUpError("set-up failed: a user over its limit: " + why);
      }
      in_fd = OpenInput(input);
      out_fd = OpenOutput(gone_reader);
    }
    // Root may grow a pipe whatever user it is charged to.
    if (setup_.stdin_pipe_size > 0) SetPipeSize(to_stdin_, setup_.stdin_pipe_size);
    if (setup_.stdout_pipe_size > 0) SetPipeSize(out_fd, setup_.stdout_pipe_size);
    if (setup_.input == Input::kPipe || setup_.input == Input::kFifo) {
      stdin_watch_ = fcntl(in_fd, F_DUPFD_CLOEXEC, 3);
      Require(stdin_watch_ >= 0, "keeping a view of the stdin pipe");
      outcome_.stdin_pipe_before = PipeCapacity(in_fd);
    }
    if (from_stdout_ >= 0) outcome_.stdout_pipe_before = PipeCapacity(from_stdout_);
    const int shown_max_size = ShownPipeMaxSize(setup.pipe_growth);
    const PipeMaxSizeFile& shown_file = shown_max_size_file_.emplace(shown_max_size);
    // Run as another user, the program may not reach its path (a directory
    // of mode 0700, as mktemp makes): it is run from a descriptor opened here.
    int exe_fd = -1;
    if (ids.real != geteuid() || ids.effective != geteuid()) {
      exe_fd = open(REFRAME_EXE, O_RDONLY | O_CLOEXEC);
      Require(exe_fd >= 0, "opening the program");
    }
    if (prefill) {
      Require(to_stdin_ >= 0, "prefill needs a pipe or FIFO");
      Require(write(to_stdin_, input.data(), input.size()) == static_cast<ssize_t>(input.size()),
              "writing the whole input ahead");
    }
    int err[2];
    Require(pipe2(err, O_CLOEXEC) == 0, "stderr pipe");
    from_stderr_ = err[0];
    SetNonblocking(from_stderr_);
    if (setup.error_output == ErrorOutput::kDevFull) {
      close(err[1]);
      err[1] = open("/dev/full", O_WRONLY | O_CLOEXEC);
      Require(err[1] >= 0, "opening /dev/full for stderr");
    }

    Require(setup.pipe_growth == PipeGrowth::kAllowed || other_user || CanRefusePipeGrowth(),
            "refusing pipe growth needs a native build on a known architecture");
    Require(setup.refused_calls.empty() || CanRefuseCalls(),
            "refusing a system call needs a native build on a known architecture");
    std::vector<std::string> argv_s = setup.wrapper;
    if (kEmulated) argv_s.emplace_back(kEmulator);
    argv_s.emplace_back(REFRAME_EXE);
    argv_s.insert(argv_s.end(), setup.args.begin(), setup.args.end());
    std::vector<std::string> env = setup.env;
    if (exe_fd >= 0) {
      // A coverage build's program writes its counts at the exit, where its
      // user may not: elsewhere, then (a new directory, given to that user),
      // and they are dropped.
      char dir[] = "/tmp/reframe_gcov_XXXXXX";
      Require(mkdtemp(dir) != nullptr, "a directory for the coverage counts");
      gcov_dir_ = dir;
      Require(chown(dir, ids.effective, ids.effective) == 0,
              "giving the coverage directory to its user");
      env.push_back("GCOV_PREFIX=" + gcov_dir_);
    }
    std::vector<char*> argv;
    std::vector<char*> envp;
    argv.reserve(argv_s.size() + 1);
    envp.reserve(env.size() + 1);
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_ = fork();
    Require(pid_ >= 0, "fork");
    if (pid_ == 0) {
      // Only calls that are safe after fork() from here on.
      if (dup2(in_fd, 0) < 0) _exit(126);
      if (setup.error_output == ErrorOutput::kClosed ? close(2) != 0 : dup2(err[1], 2) < 0) {
        _exit(126);
      }
      if (out_fd >= 0 ? dup2(out_fd, 1) < 0 : close(1) != 0) _exit(126);
      if (signal(SIGPIPE, setup.ignore_sigpipe ? SIG_IGN : SIG_DFL) == SIG_ERR) _exit(126);
      if (shown_max_size > 0 && ShowPipeMaxSize(shown_file.path(), geteuid()) != 0) {
        _exit(125);
      }
      const bool filtered = setup.pipe_growth != PipeGrowth::kAllowed && !other_user;
      const int allowed =
          setup.pipe_growth == PipeGrowth::kNearLimit ? kGrownPipeSize : shown_max_size;
      if (filtered && !RefusePipeGrowth(static_cast<std::uint32_t>(allowed))) _exit(125);
      for (const RefusedCall& refused : setup.refused_calls) {
        if (!RefuseCall(refused)) _exit(125);
      }
      if (setup.unmapped_namespace && unshare(CLONE_NEWUSER) != 0) _exit(125);
      if (exe_fd >= 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(ids.real, ids.effective, ids.effective) != 0 ||
            setresuid(ids.real, ids.effective, ids.effective) != 0) {
          _exit(124);
        }
        fexecve(exe_fd, argv.data(), envp.data());
      } else if (argv_s[0].front() == '/') {
        execve(argv[0], argv.data(), envp.data());
      } else {
        execvpe(argv[0], argv.data(), envp.data());
      }
      _exit(127);
    }
    for (int fd : {gone_reader, in_fd, out_fd, err[1], exe_fd}) {
      if (fd >= 0) close(fd);
    }
    if (!fifo_dir_.empty()) {
      unlink((fifo_dir_ + "/in").c_str());
      rmdir(fifo_dir_.c_str());
    }
  }

  ~Child() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (!gcov_dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(gcov_dir_, ignored);
    }
    for (int fd : {to_stdin_, from_stdout_, from_stderr_, stdin_watch_}) {
      if (fd >= 0) close(fd);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Queues bytes for the producer's end; PumpUntil writes them.
  void Send(const Bytes& bytes) { pending_.insert(pending_.end(), bytes.begin(), bytes.end()); }
  void EndInput() { end_input_ = true; }

  // Feeds stdin and drains stdout and stderr until `done` holds or the time
  // limit passes. Returns whether `done` came true; where it did not, the
  // log says the time limit passed (see TimeLimitPassed()).
  bool PumpUntil(const std::function<bool()>& done) {
    auto next_feed = Clock::now();
    while (!done()) {
      const auto now = Clock::now();
      if (TimeLimitPassed(now)) return false;
      if (setup_.produce && !produced_all_ && sent_ == pending_.size()) {
        pending_.clear();
        sent_ = 0;
        produced_all_ = !setup_.produce(pending_);
      }
      const bool input_done = end_input_ && (!setup_.produce || produced_all_);
      if (to_stdin_ >= 0 && sent_ == pending_.size() && input_done) {
        close(to_stdin_);
        to_stdin_ = -1;
      }
      pollfd fds[3];
      nfds_t count = 0;
      const bool may_feed = to_stdin_ >= 0 && sent_ < pending_.size() && now >= next_feed;
      if (may_feed) fds[count++] = {to_stdin_, POLLOUT, 0};
      const bool may_read = from_stdout_ >= 0 && now >= start_ + setup_.read_delay &&
                            (!setup_.read_once_full || StdoutFull());
      if (may_read) fds[count++] = {from_stdout_, POLLIN, 0};
      if (from_stderr_ >= 0) fds[count++] = {from_stderr_, POLLIN, 0};
      poll(fds, count, 5);
      if (may_feed) Feed(next_feed);
      if (may_read) {
        Drain(
            from_stdout_,
            [this](const char* b, std::size_t n) {
              const auto* bytes = reinterpret_cast<const std::uint8_t*>(b);
              if (setup_.consume) {
                setup_.consume(bytes, n);
              } else {
                outcome_.out.insert(outcome_.out.end(), bytes, bytes + n);
              }
            },
            &outcome_.stdout_pipe_after);
      }
      Drain(from_stderr_, [this](const char* b, std::size_t n) { outcome_.err.append(b, n); });
    }
    return true;
  }

  bool OutputClosed() const { return from_stdout_ < 0 && from_stderr_ < 0; }
  // The test's ends of the stdin and stdout pipes, while open; else -1.
  int InputEnd() const { return to_stdin_; }
  int OutputEnd() const { return from_stdout_; }
  const Bytes& out() const { return outcome_.out; }

  Outcome Finish() {
    EndInput();
    if (!PumpUntil([this] { return OutputClosed(); })) return TimedOut();
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (TimeLimitPassed(Clock::now())) return TimedOut();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    reaped_ = true;
    if (stdin_watch_ >= 0) outcome_.stdin_pipe_after = PipeCapacity(stdin_watch_);
    if (WIFEXITED(status)) outcome_.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) outcome_.signal = WTERMSIG(status);
    return outcome_;
  }

 private:
  // Whether the run's time limit has passed at `now`. The first time it has,
  // a line in the test's log says so, where the kept-mutant runner looks for
  // it: a test that fails at its own time limit, whichever wait met it,
  // kills only a mutant whose broken promise is that the program ends, or
  // that its output comes while the input pauses.
  bool TimeLimitPassed(Clock::time_point now) {
    if (now < start_ + setup_.time_limit) return false;
    if (!time_limit_said_) {
      time_limit_said_ = true;
      std::printf(
          "reframe_test: time limit: the program did not do what the test waited for "
          "within %lld s\n",
          static_cast<long long>(setup_.time_limit.count()));
      static_cast<void>(std::fflush(stdout));
    }
    return true;
  }

  // The program did not end within the run's time limit.
  Outcome TimedOut() {
    outcome_.timed_out = true;
    return outcome_;
  }

  // Returns the descriptor that becomes the child's stdin; keeps the
  // producer's end in to_stdin_.
  int OpenInput(const Bytes& input) {
    int in_fd = -1;
    switch (setup_.input) {
      case Input::kPipe: {
        int p[2];
        Require(pipe2(p, O_CLOEXEC) == 0, "stdin pipe");
        in_fd = p[0];
        to_stdin_ = p[1];
        break;
      }
      case Input::kFifo: {
        char dir[] = "/tmp/reframe_fifo_XXXXXX";
        Require(mkdtemp(dir) != nullptr, "FIFO directory");
        fifo_dir_ = dir;
        const std::string path = fifo_dir_ + "/in";
        Require(mkfifo(path.c_str(), 0600) == 0, "mkfifo");
        // Opening the reading end first, without waiting for a writer.
        in_fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        Require(in_fd >= 0, "opening the FIFO to read");
        to_stdin_ = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        Require(to_stdin_ >= 0, "opening the FIFO to write");
        Require(fcntl(in_fd, F_SETFL, 0) == 0, "making the FIFO blocking");
        break;
      }
      case Input::kSocketPair: {
        int s[2];
        Require(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s) == 0, "socketpair");
        in_fd = s[0];
        to_stdin_ = s[1];
        Require(shutdown(in_fd, SHUT_WR) == 0 && shutdown(to_stdin_, SHUT_RD) == 0, "shutdown");
        break;
      }
      case Input::kPty: {
        to_stdin_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        Require(to_stdin_ >= 0, "posix_openpt");
        char name[128];
        Require(grantpt(to_stdin_) == 0 && unlockpt(to_stdin_) == 0 &&
                    ptsname_r(to_stdin_, name, sizeof name) == 0,
                "pseudo-terminal name");
        in_fd = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        Require(in_fd >= 0, "opening the pseudo-terminal");
        // Raw, as a serial line for records is set: no line editing, no
        // translation, no echo; a read returns what has arrived.
        termios mode{};
        Require(tcgetattr(in_fd, &mode) == 0, "tcgetattr");
        cfmakeraw(&mode);
        Require(tcsetattr(in_fd, TCSANOW, &mode) == 0, "tcsetattr");
        break;
      }
      case Input::kFile: {
        char name[] = "/tmp/reframe_test_XXXXXX";
        in_fd = mkostemp(name, O_CLOEXEC);
        Require(in_fd >= 0, "mkostemp");
        unlink(name);
        Require(write(in_fd, input.data(), input.size()) == static_cast<ssize_t>(input.size()),
                "writing the input file");
        Require(lseek(in_fd, 0, SEEK_SET) == 0, "rewinding the input file");
        break;
      }
      case Input::kDirectory:
        in_fd = open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        Require(in_fd >= 0, "opening /tmp");
        break;
    }
    if (to_stdin_ >= 0) SetNonblocking(to_stdin_);
    if (setup_.nonblocking_stdin) SetNonblocking(in_fd);
    return in_fd;
  }

  // Returns the descriptor that becomes the child's stdout, or -1 for none;
  // keeps the test's end in from_stdout_ or, when the reader is to be gone
  // already, in `gone_reader`, closed once the child runs.
  int OpenOutput(int& gone_reader) {
    if (setup_.output == Output::kDevFull) {
      const int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
      Require(fd >= 0, "opening /dev/full");
      return fd;
    }
    if (setup_.output == Output::kClosed) return -1;
    int p[2];
    Require(pipe2(p, O_CLOEXEC) == 0, "stdout pipe");
    if (setup_.nonblocking_stdout) SetNonblocking(p[1]);
    if (setup_.output == Output::kPipe) {
      from_stdout_ = p[0];
      SetNonblocking(from_stdout_);
    } else {
      gone_reader = p[0];
    }
    return p[1];
  }

  // Whether the stdout pipe is full: within 64 KiB of its capacity (the
  // kernel fills pages, not bytes) and no longer growing for 200 ms, as the
  // writer can add nothing. Once it was, true from then on. A pipe whose
  // writer has gone (the program ended before it filled the pipe) counts as
  // full too, so that its output is read and the test sees the end at once.
  bool StdoutFull() {
    if (stdout_filled_) return true;
    pollfd hang_up{from_stdout_, 0, 0};
    if (poll(&hang_up, 1, 0) == 1 && (hang_up.revents & POLLHUP) != 0) {
      stdout_filled_ = true;
      return true;
    }
    int held = 0;
    const int capacity = fcntl(from_stdout_, F_GETPIPE_SZ);
    if (ioctl(from_stdout_, FIONREAD, &held) != 0 || capacity <= 0) return false;
    const auto now = Clock::now();
    if (held != stdout_held_) {
      stdout_held_ = held;
      held_since_ = now;
    }
    stdout_filled_ =
        held > capacity - (64 << 10) && now - held_since_ >= std::chrono::milliseconds(200);
    return stdout_filled_;
  }

  void Feed(Clock::time_point& next_feed) {
    const std::size_t n = std::min(setup_.feed_chunk, pending_.size() - sent_);
    const ssize_t w = write(to_stdin_, pending_.data() + sent_, n);
    if (w > 0) {
      sent_ += static_cast<std::size_t>(w);
      next_feed = Clock::now() + setup_.feed_pause;
    } else if (w < 0 && (errno == EPIPE || errno == EIO)) {
      sent_ = pending_.size();  // the child is gone; its status tells why
      end_input_ = true;
    }
  }

  // Reads `fd` until it would wait, into `sink`; at its end closes it, and
  // keeps its capacity then in `capacity_at_end`, if given.
  template <typename Sink>
  static void Drain(int& fd, Sink sink, int* capacity_at_end = nullptr) {
    if (fd < 0) return;
    char buffer[65536];
    for (;;) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n > 0) {
        sink(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) {
        if (capacity_at_end != nullptr) *capacity_at_end = PipeCapacity(fd);
        close(fd);
        fd = -1;
      }
      return;
    }
  }

  Plumbing setup_;
  Clock::time_point start_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int to_stdin_ = -1, from_stdout_ = -1, from_stderr_ = -1;
  // A second reading end of a stdin pipe or FIFO, never read: its capacity
  // at the end.
  int stdin_watch_ = -1;
  HeldPipes held_;  // keep a user over its limit
  std::optional<PipeMaxSizeFile> shown_max_size_file_;
  std::string gcov_dir_;  // where the other user's coverage counts go
  std::string fifo_dir_;
  Bytes pending_;
  std::size_t sent_ = 0;
  bool end_input_ = false;
  bool produced_all_ = false;
  bool time_limit_said_ = false;
  bool stdout_filled_ = false;
  int stdout_held_ = -1;
  Clock::time_point held_since_;
  Outcome outcome_;
};

// Runs the program over `input` and collects what it did.
inline Outcome RunReframe(const Bytes& input, const Plumbing& setup = {}) {
  const bool streamed = setup.input != Input::kFile && setup.input != Input::kDirectory;
  Child child(setup, input);
  if (streamed) child.Send(input);
  return child.Finish();
}

// A digest of a byte stream that does not depend on how the stream is cut.
class Digest {
 public:
  void Update(const std::uint8_t* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      word_ |= std::uint64_t{data[i]} << (8 * filled_);
      if (++filled_ == 8) Mix();
    }
    length_ += size;
  }
  std::pair<std::uint64_t, std::uint64_t> Final() {
    if (filled_ > 0) Mix();
    return {state_ ^ length_, length_};
  }

 private:
  void Mix() {
    state_ = (state_ ^ word_) * 0x9E3779B97F4A7C15u;
    state_ ^= state_ >> 29;
    word_ = 0;
    filled_ = 0;
  }
  std::uint64_t state_ = 0x243F6A8885A308D3u;
  std::uint64_t word_ = 0;
  int filled_ = 0;
  std::uint64_t length_ = 0;
};

// One line of an strace log (strace -o, one process): a system call, its
// arguments with the contents of strings left out, and its result.
struct SysCall {
  std::string name;
  int fd = -1;       // the first argument, or the first descriptor polled
  std::string args;  // between the parentheses, strings shown as ""
  long long result = 0;
  std::string error;  // the errno name when the result is -1
  std::string rest;   // what follows the result, such as poll's revents
  bool injected = false;
  bool from_ppoll = false;  // a poll() the log showed as ppoll()

  bool Failed() const { return result < 0; }
  // Bytes moved by a successful read, preadv2 or writev; 0 otherwise.
  std::size_t Bytes() const { return result > 0 ? static_cast<std::size_t>(result) : 0; }
  // The bytes asked for, summed over a vector's iov_len, or 0 when strace
  // shortened the vector.
  std::size_t Asked() const {
    if (args.find("...]") != std::string::npos) return 0;
    std::size_t asked = 0;
    for (std::size_t at = args.find("iov_len="); at != std::string::npos;
         at = args.find("iov_len=", at + 1)) {
      asked += std::stoul(args.substr(at + 8));
    }
    return asked;
  }
  // A poll() that returned input, its end or an error for the descriptor.
  bool PollReady() const {
    return name == "poll" && result > 0 &&
           (rest.find("POLLIN") != std::string::npos || rest.find("POLLHUP") != std::string::npos ||
            rest.find("POLLERR") != std::string::npos);
  }
  // A poll() with no time limit.
  bool PollWaits() const { return name == "poll" && args.ends_with(", -1"); }
  bool Is(const char* call, int on_fd) const { return name == call && fd == on_fd; }
};

// Parses one line of a log; false for lines that are no completed call.
inline bool ParseSysCall(const std::string& line, SysCall& call) {
  const std::size_t open = line.find('(');
  if (open == std::string::npos || open == 0) return false;
  call = SysCall{};
  call.name = line.substr(0, open);
  if (call.name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos) {
    return false;
  }
  // The arguments end at the parenthesis that closes the first; strings,
  // whose bytes may be anything, are skipped.
  int depth = 0;
  std::size_t at = open;
  for (; at < line.size(); ++at) {
    const char c = line[at];
    if (c == '"') {
      for (++at; at < line.size() && line[at] != '"'; ++at) {
        if (line[at] == '\\') ++at;
      }
      call.args += "\"\"";
      continue;
    }
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') --depth;
    if (depth == 0) break;
    if (at > open) call.args += c;
  }
  const std::size_t equals = line.find("= ", at);
  if (at >= line.size() || equals == std::string::npos) return false;
  std::size_t used = 0;
  const std::string result = line.substr(equals + 2);
  if (result.empty() || result[0] == '?') return false;
  call.result = std::stoll(result, &used);
  call.rest = result.substr(used);
  if (call.result < 0) {
    const std::size_t name_end = call.rest.find(' ', 1);
    call.error = call.rest.substr(1, name_end == std::string::npos ? name_end : name_end - 1);
  }
  call.injected = call.rest.find("(INJECTED)") != std::string::npos;
  // Where the kernel has no poll call (arm64), poll() reaches it as ppoll(),
  // whose time limit is a timespec, NULL for none. It is told here as the
  // poll() it stands for: "[fds], n, <milliseconds or -1>".
  if (call.name == "ppoll") {
    const std::size_t fds_end = call.args.find("], ");
    const std::size_t limit =
        fds_end == std::string::npos ? fds_end : call.args.find(", ", fds_end + 3);
    if (limit == std::string::npos) return false;
    std::string ms = "-1";
    if (call.args.compare(limit + 2, 4, "NULL") != 0) {
      const std::size_t sec = call.args.find("tv_sec=", limit);
      const std::size_t nsec = call.args.find("tv_nsec=", limit);
      if (sec == std::string::npos || nsec == std::string::npos) return false;
      ms = std::to_string(std::stoll(call.args.substr(sec + 7)) * 1000 +
                          std::stoll(call.args.substr(nsec + 8)) / 1000000);
    }
    call.name = "poll";
    call.from_ppoll = true;
    call.args = call.args.substr(0, limit + 2) + ms;
  }
  const std::size_t fd_at = call.args.rfind("[{fd=", 0) == 0 ? 5 : 0;
  if (fd_at < call.args.size() && std::isdigit(static_cast<unsigned char>(call.args[fd_at])) != 0) {
    call.fd = std::stoi(call.args.substr(fd_at));
  }
  return true;
}

// Every completed call in the log at `path`.
inline std::vector<SysCall> ReadStraceLog(const std::string& path) {
  std::vector<SysCall> calls;
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return calls;
  std::string line;
  for (int c = std::fgetc(f); c != EOF; c = std::fgetc(f)) {
    if (c != '\n') {
      line += static_cast<char>(c);
      continue;
    }
    SysCall call;
    if (ParseSysCall(line, call)) calls.push_back(std::move(call));
    line.clear();
  }
  Require(std::fclose(f) == 0, "closing the strace log");
  return calls;
}

// Bytes of standard input delivered by the calls before `end`.
inline std::size_t DeliveredBefore(const std::vector<SysCall>& log, std::size_t end) {
  std::size_t delivered = 0;
  for (std::size_t i = 0; i < end && i < log.size(); ++i) {
    if (log[i].Is("read", 0) || log[i].Is("preadv2", 0)) delivered += log[i].Bytes();
  }
  return delivered;
}

// Bytes of standard output written by the calls before `end`.
inline std::size_t WrittenBefore(const std::vector<SysCall>& log, std::size_t end) {
  std::size_t written = 0;
  for (std::size_t i = 0; i < end && i < log.size(); ++i) {
    if (log[i].Is("writev", 1)) written += log[i].Bytes();
  }
  return written;
}

// The calls on standard input that may wait for a producer: a poll() with no
// time limit, and a read() that does not follow a poll() that found the
// stream ready. (For a regular file as standard input, every read counts,
// though none waits; this is for pipes, sockets and terminals.) Returns, for each such call at
// which output of complete records was still held back, a description; none when the promise held.
// `input` is what the run was given.
inline std::vector<std::string> HeldAtWaits(const std::vector<SysCall>& log, const Bytes& input) {
  std::vector<std::string> held;
  std::size_t delivered = 0;
  std::size_t written = 0;
  const SysCall* last_on_stdin = nullptr;
  CompleteOutput complete;
  for (const SysCall& call : log) {
    const bool on_stdin =
        call.fd == 0 && (call.name == "read" || call.name == "preadv2" || call.name == "poll");
    const bool may_wait =
        call.fd == 0 &&
        (call.PollWaits() ||
         (call.name == "read" && (last_on_stdin == nullptr || !last_on_stdin->PollReady())));
    if (may_wait) {
      const std::size_t expected = complete.Advance(input.data(), delivered);
      if (written != expected) {
        held.push_back(call.name + "(" + call.args + ") with " + std::to_string(written) + " of " +
                       std::to_string(expected) + " output bytes written");
      }
    }
    if (on_stdin) {
      if (call.name != "poll") delivered += call.Bytes();
      last_on_stdin = &call;
    }
    if (call.Is("writev", 1)) written += call.Bytes();
  }
  return held;
}

}  // namespace reframe_test

#endif  // REFRAME_TESTS_PROCESS_HARNESS_H_
