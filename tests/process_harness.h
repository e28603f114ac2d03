// SPDX-License-Identifier: MIT
// Runs the built executable as a child process with chosen standard streams,
// feeds its input and collects its output, with a time limit on every wait;
// and reads the strace logs of such runs.
#ifndef REFRAME_TESTS_PROCESS_HARNESS_H_
#define REFRAME_TESTS_PROCESS_HARNESS_H_

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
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
#include <fstream>
#include <functional>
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
// SYS_ number) on descriptor `fd` (its first argument; -1 for any) returns
// -`error`, or 0 when `error` is 0, without reaching the kernel. This is how a
// sandbox or an older kernel refuses a call, and how a device that takes no
// bytes answers a write.
struct RefusedCall {
  long call;
  int fd;
  int error;
};

// From now on, in this process and the programs it starts, `refused` is
// answered as it says; every other call goes through. Safe after fork():
// two system calls. Returns false if the filter could not be installed.
inline bool RefuseCall(const RefusedCall& refused) {
  // The low half of the first argument.
  constexpr std::uint32_t kArg0Low =
      offsetof(seccomp_data, args[0]) + (std::endian::native == std::endian::big ? 4 : 0);
  const bool any_fd = refused.fd < 0;
  const sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(refused.call), 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArg0Low),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(refused.fd), 0,
               static_cast<std::uint8_t>(any_fd ? 0 : 1)),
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

// What the program grows a pipe to where the system lets it.
inline constexpr int kGrownPipeSize = 256 << 10;

// How the system answers the program's requests to grow its pipes.
enum class PipeGrowth {
  kAllowed,  // as it does here
  kRefused,  // every request refused, as for a user over the pipe-memory limit
  // Requests above kGrownPipeSize refused: the program's check that the
  // user's pipe memory has room to spare fails where its growth would not,
  // as for a user near the limit.
  kNearLimit,
};

// Each way of answering that this build can force, so that each path is
// tested where it exists.
inline std::vector<PipeGrowth> PipeGrowths() {
  // cppcheck-suppress knownConditionTrueFalse ; constant in each build, not in all
  if (CanRefusePipeGrowth()) {
    return {PipeGrowth::kAllowed, PipeGrowth::kRefused, PipeGrowth::kNearLimit};
  }
  return {PipeGrowth::kAllowed};
}

// For a test's trace: "" for kAllowed.
inline const char* Describe(PipeGrowth growth) {
  switch (growth) {
    case PipeGrowth::kAllowed:
      break;
    case PipeGrowth::kRefused:
      return ", pipe growth refused";
    case PipeGrowth::kNearLimit:
      return ", pipe memory near its limit";
  }
  return "";
}

// What standard input is. The producer's end of a pipe, FIFO, socket pair or
// pseudo-terminal is the test's; closing it ends the input (a terminal whose
// other side closes reports EIO instead).
enum class Input { kPipe, kFifo, kSocketPair, kPty, kFile, kDirectory };
enum class Output { kPipe, kDevFull, kClosed, kReaderGone };

struct Plumbing {
  Input input = Input::kPipe;
  Output output = Output::kPipe;
  bool nonblocking_stdin = false;
  bool nonblocking_stdout = false;
  int stdin_pipe_size = 0;   // when not 0, the stdin pipe's or FIFO's capacity
  int stdout_pipe_size = 0;  // when not 0, the stdout pipe's capacity
  // The program grows the pipes on either side where the system lets it;
  // this says how the system answers (see RefusePipeGrowth()).
  PipeGrowth pipe_growth = PipeGrowth::kAllowed;
  bool ignore_sigpipe = false;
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
  // When set, stdin is fed from `produce` (which appends the next input and
  // returns false at the end) and stdout goes to `consume`, not to memory.
  std::function<bool(Bytes&)> produce;
  std::function<void(const std::uint8_t*, std::size_t)> consume;
};

struct Outcome {
  Bytes out;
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
    const int in_fd = OpenInput(input);
    if (prefill) {
      Require(to_stdin_ >= 0, "prefill needs a pipe or FIFO");
      Require(write(to_stdin_, input.data(), input.size()) == static_cast<ssize_t>(input.size()),
              "writing the whole input ahead");
    }
    int gone_reader = -1;
    const int out_fd = OpenOutput(gone_reader);
    int err[2];
    Require(pipe2(err, O_CLOEXEC) == 0, "stderr pipe");
    from_stderr_ = err[0];
    SetNonblocking(from_stderr_);

    Require(setup.pipe_growth == PipeGrowth::kAllowed || CanRefusePipeGrowth(),
            "refusing pipe growth needs a native build on a known architecture");
    Require(setup.refused_calls.empty() || CanRefuseCalls(),
            "refusing a system call needs a native build on a known architecture");
    std::vector<std::string> argv_s = setup.wrapper;
    if (kEmulated) argv_s.emplace_back(kEmulator);
    argv_s.emplace_back(REFRAME_EXE);
    argv_s.insert(argv_s.end(), setup.args.begin(), setup.args.end());
    std::vector<std::string> env = setup.env;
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
      if (dup2(in_fd, 0) < 0 || dup2(err[1], 2) < 0) _exit(126);
      if (out_fd >= 0 ? dup2(out_fd, 1) < 0 : close(1) != 0) _exit(126);
      if (signal(SIGPIPE, setup.ignore_sigpipe ? SIG_IGN : SIG_DFL) == SIG_ERR) _exit(126);
      if (setup.pipe_growth != PipeGrowth::kAllowed &&
          !RefusePipeGrowth(setup.pipe_growth == PipeGrowth::kNearLimit ? kGrownPipeSize : 0)) {
        _exit(125);
      }
      for (const RefusedCall& refused : setup.refused_calls) {
        if (!RefuseCall(refused)) _exit(125);
      }
      if (argv_s[0].front() == '/') {
        execve(argv[0], argv.data(), envp.data());
      } else {
        execvpe(argv[0], argv.data(), envp.data());
      }
      _exit(127);
    }
    for (int fd : {gone_reader, in_fd, out_fd, err[1]}) {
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
    for (int fd : {to_stdin_, from_stdout_, from_stderr_}) {
      if (fd >= 0) close(fd);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Queues bytes for the producer's end; PumpUntil writes them.
  void Send(const Bytes& bytes) { pending_.insert(pending_.end(), bytes.begin(), bytes.end()); }
  void EndInput() { end_input_ = true; }

  // Feeds stdin and drains stdout and stderr until `done` holds or the time
  // limit passes. Returns whether `done` came true.
  bool PumpUntil(const std::function<bool()>& done) {
    const auto deadline = start_ + setup_.time_limit;
    auto next_feed = Clock::now();
    while (!done()) {
      const auto now = Clock::now();
      if (now >= deadline) return false;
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
        Drain(from_stdout_, [this](const char* b, std::size_t n) {
          const auto* bytes = reinterpret_cast<const std::uint8_t*>(b);
          if (setup_.consume) {
            setup_.consume(bytes, n);
          } else {
            outcome_.out.insert(outcome_.out.end(), bytes, bytes + n);
          }
        });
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
      if (Clock::now() >= start_ + setup_.time_limit) return TimedOut();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    reaped_ = true;
    if (WIFEXITED(status)) outcome_.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) outcome_.signal = WTERMSIG(status);
    return outcome_;
  }

 private:
  // The program did not end within the run's time limit. The line printed
  // says so in the test's log, where the kept-mutant runner looks for it: a
  // test that fails at its own time limit kills only a mutant whose broken
  // promise is that the program ends.
  Outcome TimedOut() {
    outcome_.timed_out = true;
    std::printf("reframe_test: time limit: the program did not end within %lld s\n",
                static_cast<long long>(setup_.time_limit.count()));
    static_cast<void>(std::fflush(stdout));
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
    if (setup_.stdin_pipe_size > 0) SetPipeSize(to_stdin_, setup_.stdin_pipe_size);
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
    if (setup_.stdout_pipe_size > 0) SetPipeSize(p[1], setup_.stdout_pipe_size);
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
  // writer can add nothing. Once it was, true from then on.
  bool StdoutFull() {
    if (stdout_filled_) return true;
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

  template <typename Sink>
  static void Drain(int& fd, Sink sink) {
    if (fd < 0) return;
    char buffer[65536];
    for (;;) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n > 0) {
        sink(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) {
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
  std::string fifo_dir_;
  Bytes pending_;
  std::size_t sent_ = 0;
  bool end_input_ = false;
  bool produced_all_ = false;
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
