// SPDX-License-Identifier: MIT
// Stages, for a child about to run the program, how the system answers it:
// system calls refused or answered by a seccomp filter in the child, pipe
// growth refused or limited, a pipe-max-size shown through a file bound in a
// mount namespace of the child's own, pipes made as another user, and a user
// over its pipe-memory limit. Nothing outside the child changes but that
// user's account, filled while a run lasts (HeldPipes). Each way of
// answering pipe growth (PipeGrowth) is either staged as it says, with the
// same pipe-max-size wherever it runs, or WhyNotStaged() says why it cannot
// be here. A step that fails throws SetUpError, naming it.
#ifndef REFRAME_TESTS_PIPE_STAGING_H_
#define REFRAME_TESTS_PIPE_STAGING_H_

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/bpf_common.h>
#include <linux/filter.h>
#include <linux/prctl.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace reframe_test {

// Built for another machine, the program under test runs through this
// emulator (and so does the test); empty when built for this one.
inline constexpr char kEmulator[] = REFRAME_EMULATOR;
inline constexpr bool kEmulated = kEmulator[0] != '\0';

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

// Pipe sizes that the manual names, which the staging places its limits
// around: a new pipe (16 pages), the growth of each of pipes on both sides,
// that of an output pipe alone, and the room the program's check asks for.
inline constexpr int kDefaultPipeSize = 64 << 10;
inline constexpr int kGrownPipeSize = 256 << 10;
inline constexpr int kGrownOutputAlone = 512 << 10;
inline constexpr int kRoomToSpare = 1 << 20;

// The capacity of the pipe or FIFO `fd`.
inline int PipeCapacity(int fd) { return fcntl(fd, F_GETPIPE_SZ); }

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

// Why a pipe of `size` bytes cannot be had here, or "" when it can.
inline std::string PipeSizeRefusal(int size) {
  const int granted = AvailablePipeSize(size);
  if (granted >= size) return "";
  return "this system gives a pipe of this user at most " + std::to_string(granted) +
         " bytes here, not " + std::to_string(size) +
         " (pipe-max-size, the user's pipe-memory limit, or a filter on F_SETPIPE_SZ)";
}

// How far this process may grow a pipe here, and so the program it starts
// as the same user: to kRoomToSpare, which every staged growth needs; not
// past the default at all (every request refused, as under
// tests/without_pipe_growth, whose filter the program inherits), where the
// program grows nothing either; or partly, where what it grows would depend
// on how far.
enum class OwnGrowth { kWhole, kNone, kPartial };
inline OwnGrowth OwnPipeGrowth() {
  const int granted = AvailablePipeSize(kRoomToSpare);
  if (granted >= kRoomToSpare) return OwnGrowth::kWhole;
  return granted <= kDefaultPipeSize ? OwnGrowth::kNone : OwnGrowth::kPartial;
}

// What /proc/sys/fs/pipe-max-size says, or nullopt where it cannot be read
// (the program takes no limit then): the staging shows the program a file
// of its own only where this is not what the program is to see.
inline std::optional<int> SystemPipeMaxSizeIfReadable() {
  std::ifstream file("/proc/sys/fs/pipe-max-size");
  long size = 0;
  if (!(file >> size) || size <= 0 || size > INT_MAX) return std::nullopt;
  return static_cast<int>(size);
}

// The audit architecture of this build's system calls, for a seccomp filter;
// 0 where the filters below do not know it. (armel and armhf are both
// little-endian ARM.)
#if defined(__x86_64__) && !defined(__ILP32__)
inline constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
inline constexpr std::uint32_t kAuditArch = AUDIT_ARCH_I386;
#elif defined(__aarch64__) && !defined(__ILP32__)
inline constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__) && !defined(__ARMEB__)
inline constexpr std::uint32_t kAuditArch = AUDIT_ARCH_ARM;
#elif defined(__s390x__)
inline constexpr std::uint32_t kAuditArch = AUDIT_ARCH_S390X;
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
inline constexpr std::uint32_t kAuditArch = AUDIT_ARCH_PPC64LE;
#elif defined(__riscv) && __riscv_xlen == 64
inline constexpr std::uint32_t kAuditArch = AUDIT_ARCH_RISCV64;
#else
inline constexpr std::uint32_t kAuditArch = 0;
#endif

// The system calls that glibc's fcntl(), fstatfs() and poll() may make, by
// what they do, for a filter that refuses all that do it. A 32-bit system,
// built with 64-bit file offsets and times, has calls of both widths: glibc
// makes fcntl64 and fstatfs64 (whose second argument is the buffer's size),
// and ppoll_time64 only for a time limit that 32 bits cannot hold (a poll()
// that reaches the kernel as ppoll). poll() is ppoll where the kernel has no
// poll call (arm64, riscv64).
#ifdef SYS_fcntl64
inline constexpr long kFcntlCall = SYS_fcntl64;
#else
inline constexpr long kFcntlCall = SYS_fcntl;
#endif
inline std::vector<long> FcntlCalls() {
  if (kFcntlCall == SYS_fcntl) return {SYS_fcntl};
  return {kFcntlCall, SYS_fcntl};
}
inline std::vector<long> FstatfsCalls() {
#ifdef SYS_fstatfs64
  return {SYS_fstatfs64, SYS_fstatfs};
#else
  return {SYS_fstatfs};
#endif
}
inline std::vector<long> PollCalls() {
  std::vector<long> calls = {SYS_ppoll};
#ifdef SYS_poll
  calls.push_back(SYS_poll);
#endif
#ifdef SYS_ppoll_time64
  calls.push_back(SYS_ppoll_time64);
#endif
  return calls;
}

// A seccomp filter sees each argument as 64 bits, a register's value (for a
// 32-bit process, in the low half: at the argument's offset on a
// little-endian system, 4 bytes in on a big-endian one). The filters below
// load the low 32 bits of the first three, which hold every argument they
// match (descriptors, fcntl commands, sizes, flags), and nothing of the high
// halves. A 64-bit argument of a 32-bit call takes two registers, and so two
// of args[], and moves those after it: none that a filter matches comes
// after one (preadv2's offset is its fourth and fifth there).
inline constexpr std::uint32_t ArgLow(int n) {
  return static_cast<std::uint32_t>(offsetof(seccomp_data, args) +
                                    sizeof(seccomp_data::args[0]) * static_cast<std::size_t>(n) +
                                    (std::endian::native == std::endian::big ? 4 : 0));
}
static_assert(ArgLow(0) == (std::endian::native == std::endian::big ? 20 : 16) &&
                  ArgLow(2) == (std::endian::native == std::endian::big ? 36 : 32),
              "seccomp_data as the kernel lays it out: nr, arch, ip, then args[6] of 8 bytes");

// Whether this process can install the seccomp filters below, to refuse the
// program chosen calls or the growth of its pipes: natively, where they know
// the architecture. (Under an emulator they would meet the emulator's calls,
// not the program's.)
inline bool CanFilterCalls() {
  // cppcheck-suppress knownConditionTrueFalse ; constant in each build, not in all
  return kAuditArch != 0 && !kEmulated;
}

// From now on, in this process and the programs it starts, fcntl(F_SETPIPE_SZ)
// fails with EPERM for every size above `allowed` bytes (for every size with
// the default 0); every other call goes through. Safe after fork(): two
// system calls. Returns false if the filter could not be installed.
inline bool RefusePipeGrowth(std::uint32_t allowed = 0) {
  // The fcntl command and size arguments.
  constexpr std::uint32_t kArgLow = ArgLow(1);
  constexpr std::uint32_t kSizeLow = ArgLow(2);
  const sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      // fcntl64, and fcntl where it is another call.
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kFcntlCall, 1, 0),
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
  constexpr std::uint32_t kArg0Low = ArgLow(0);
  constexpr std::uint32_t kArg1Low = ArgLow(1);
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

// A user other than this process's, to make pipes as. Not nobody (65534),
// which is also the usual overflow user, whose pipes are never grown for
// another reason.
inline constexpr uid_t kOtherUser = 65533;
// A third user, for a set-user-ID run of two users other than this process's.
inline constexpr uid_t kThirdUser = 65532;

// How the system answers the program's requests to grow its pipes.
enum class PipeGrowth {
  kAllowed,  // as it answers this test process, with pipe-max-size 1 MiB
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
  // kRoomToSpare, and larger sizes refused as the kernel refuses them above
  // pipe-max-size (EPERM).
  kMaxSizeBelowDefault,
  kMaxSizeBelowGrowth,
  kMaxSizeBelowRoom,
};

// The pipe-max-size the program sees, or 0 for the system's own, where the
// program grows nothing whatever it says. Where it may grow a pipe, it sees
// a set one, so that how far does not depend on the machine: the kernel's
// default, 1 MiB, where the growth is allowed or the user near its limit.
inline int ShownPipeMaxSize(PipeGrowth growth) {
  switch (growth) {
    case PipeGrowth::kAllowed:
    case PipeGrowth::kNearLimit:
      return kRoomToSpare;
    case PipeGrowth::kMaxSizeBelowDefault:
      return kDefaultPipeSize / 2;
    case PipeGrowth::kMaxSizeBelowGrowth:
      return kGrownPipeSize / 2;
    case PipeGrowth::kMaxSizeBelowRoom:
      return kRoomToSpare / 2;
    case PipeGrowth::kRefused:
    case PipeGrowth::kUserOverLimit:
      break;
  }
  return 0;
}

// The pipe-max-size that a file bound over /proc/sys/fs/pipe-max-size shows
// the program: ShownPipeMaxSize(), where the system's own does not say it
// already; 0 for no file.
inline int PipeMaxSizeToBind(PipeGrowth growth) {
  const int shown = ShownPipeMaxSize(growth);
  return shown > 0 && SystemPipeMaxSizeIfReadable() != shown ? shown : 0;
}

// For a test's trace: ", " and the growth's name.
inline std::string Describe(PipeGrowth growth) {
  switch (growth) {
    case PipeGrowth::kAllowed:
      return ", pipe growth allowed";
    case PipeGrowth::kRefused:
      return ", pipe growth refused";
    case PipeGrowth::kNearLimit:
      return ", pipe memory near its limit";
    case PipeGrowth::kUserOverLimit:
      return ", a user over its pipe-memory limit";
    case PipeGrowth::kMaxSizeBelowDefault:
    case PipeGrowth::kMaxSizeBelowGrowth:
    case PipeGrowth::kMaxSizeBelowRoom:
      break;
  }
  return ", pipe-max-size " + std::to_string(ShownPipeMaxSize(growth));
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
    const rlim_t room = files.rlim_cur > 64 ? files.rlim_cur - 64 : 0;
    const std::size_t bound = static_cast<std::size_t>(std::min<rlim_t>(most, room));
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
  // Empty for none.
  const char* path() const { return path_.c_str(); }

 private:
  std::string path_;
};

// In a child that is about to run the program: shows it a pipe-max-size
// through the file `shown` (which says it) bound over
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

// Why the pipe-max-size `shown` cannot be shown to the program here through
// a file bound over the system's, or "" where it can: tried once, in a child.
inline std::string WhyPipeMaxSizeNotShown(int shown) {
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
  return "pipe-max-size " + std::to_string(shown) + " cannot be shown to the program here: " +
         (step >= 1 && step <= 5 ? kSteps[step] : "the trial child failed");
}

// Why this machine cannot stage `growth` for the program, or "" where it
// can: each is tried once, in a child.
inline std::string WhyNotStaged(PipeGrowth growth) {
  // cppcheck-suppress knownConditionTrueFalse ; constant in each build, not in all
  if (growth != PipeGrowth::kAllowed && !CanFilterCalls()) {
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
  if (growth != PipeGrowth::kRefused && OwnPipeGrowth() == OwnGrowth::kPartial) {
    return "the program's growth would depend on how far this user's pipes grow here: to " +
           std::to_string(AvailablePipeSize(kRoomToSpare)) + " bytes, not " +
           std::to_string(kRoomToSpare);
  }
  const int bound = PipeMaxSizeToBind(growth);
  return bound == 0 ? "" : WhyPipeMaxSizeNotShown(bound);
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

}  // namespace reframe_test

#endif  // REFRAME_TESTS_PIPE_STAGING_H_
