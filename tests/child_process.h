// SPDX-License-Identifier: MIT
// Runs the built executable as a child process with the standard streams a
// test chooses (Plumbing), on a system staged as tests/pipe_staging.h does,
// feeds its input and collects its output, status and message, and its
// pipes' capacities at the start and the end (Outcome). Every wait is
// bounded by the run's time limit: a run that outlives it is killed and
// reported as timed out, and the test's log says so (TimeLimitPassed).
#ifndef REFRAME_TESTS_CHILD_PROCESS_H_
#define REFRAME_TESTS_CHILD_PROCESS_H_

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/pipe_staging.h"
#include "tests/records.h"

namespace reframe_test {

using Clock = std::chrono::steady_clock;

inline void SetNonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  Require(flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0, "O_NONBLOCK");
}

// What standard input is. The producer's end of a pipe, FIFO, socket pair or
// pseudo-terminal is the test's; closing it ends the input (a terminal whose
// other side closes reports EIO instead).
enum class Input { kPipe, kFifo, kSocketPair, kPty, kFile, kDirectory };
enum class Output { kPipe, kDevFull, kClosed, kReaderGone };
// What standard error is: a pipe the test reads, /dev/full, or closed.
enum class ErrorOutput { kPipe, kDevFull, kClosed };

// The real and effective users of a program run as a set-user-ID program
// runs: started by `real`, with the rights of the program's owner,
// `effective`.
struct SetUserIdRun {
  uid_t real;
  uid_t effective;
};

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
  // each needs CanFilterCalls().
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
    CheckStaging();
    ChildEnds ends = OpenStreams(input);
    NotePipes(ends);
    if (prefill) Prefill(input);
    OpenStderr(ends);
    shown_max_size_file_.emplace(PipeMaxSizeToBind(setup_.pipe_growth));
    const Command command = MakeCommand(ends);
    Start(ends, command);
    CloseChildsEnds(ends);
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
  // The descriptors that the child takes as its standard streams and runs
  // the program from; closed here once it runs.
  struct ChildEnds {
    int in = -1;
    int out = -1;  // -1 for a closed standard output
    int err = -1;
    int exe = -1;          // the program, where it is run from a descriptor
    int gone_reader = -1;  // the reading end of a stdout pipe whose reader is gone
  };

  // The program's command line and environment.
  struct Command {
    std::vector<std::string> argv;
    std::vector<std::string> env;
  };

  // Checks that this build can stage what the set-up asks, and picks the
  // user the program runs as.
  void CheckStaging() {
    over_limit_ = setup_.pipe_growth == PipeGrowth::kUserOverLimit;
    Require(!over_limit_ || (setup_.wrapper.empty() && !kEmulated),
            "a user over its limit runs the program itself, with no wrapper or emulator");
    Require(setup_.pipe_growth == PipeGrowth::kAllowed || over_limit_ || CanFilterCalls(),
            "refusing pipe growth needs a native build on a known architecture");
    Require(setup_.refused_calls.empty() || CanFilterCalls(),
            "refusing a system call needs a native build on a known architecture");
    Require(!setup_.set_user_id || (geteuid() == 0 && setup_.wrapper.empty() && !kEmulated),
            "a set-user-ID run needs root, and the program run by itself");
    const uid_t uid = over_limit_ ? UserOverLimit() : geteuid();
    ids_ = setup_.set_user_id.value_or(SetUserIdRun{uid, uid});
  }

  // Makes the standard streams as the user their pipes belong to. A user
  // over its limit has its account filled first, so that the pipes made for
  // the program are what a new pipe of that user gets.
  ChildEnds OpenStreams(const Bytes& input) {
    ChildEnds ends;
    const ActingAs as_user(setup_.pipes_owner ? *setup_.pipes_owner : ids_.effective);
    if (over_limit_) {
      const std::string why = held_.Fill();
      if (!why.empty()) throw SetUpError("set-up failed: a user over its limit: " + why);
    }
    ends.in = OpenInput(input);
    ends.out = OpenOutput(ends.gone_reader);
    return ends;
  }

  // Gives the pipes the capacities the set-up asks (root may grow a pipe
  // whatever user it is charged to), and notes what they start at.
  void NotePipes(const ChildEnds& ends) {
    if (setup_.stdin_pipe_size > 0) SetPipeSize(to_stdin_, setup_.stdin_pipe_size);
    if (setup_.stdout_pipe_size > 0) SetPipeSize(ends.out, setup_.stdout_pipe_size);
    if (setup_.input == Input::kPipe || setup_.input == Input::kFifo) {
      stdin_watch_ = fcntl(ends.in, F_DUPFD_CLOEXEC, 3);
      Require(stdin_watch_ >= 0, "keeping a view of the stdin pipe");
      outcome_.stdin_pipe_before = PipeCapacity(ends.in);
    }
    if (from_stdout_ >= 0) outcome_.stdout_pipe_before = PipeCapacity(from_stdout_);
  }

  void Prefill(const Bytes& input) const {
    Require(to_stdin_ >= 0, "prefill needs a pipe or FIFO");
    Require(write(to_stdin_, input.data(), input.size()) == static_cast<ssize_t>(input.size()),
            "writing the whole input ahead");
  }

  // The test reads standard error from a pipe, which stays empty where the
  // program's standard error is /dev/full (ends.err) or closed.
  void OpenStderr(ChildEnds& ends) {
    int err[2];
    Require(pipe2(err, O_CLOEXEC) == 0, "stderr pipe");
    from_stderr_ = err[0];
    ends.err = err[1];
    SetNonblocking(from_stderr_);
    if (setup_.error_output == ErrorOutput::kDevFull) {
      close(ends.err);
      ends.err = open("/dev/full", O_WRONLY | O_CLOEXEC);
      Require(ends.err >= 0, "opening /dev/full for stderr");
    }
  }

  // The command line: the wrapper, the emulator, the program, its arguments.
  // Run as another user, the program may not reach its path (a directory of
  // mode 0700, as mktemp makes): it is run from a descriptor opened here.
  // And a coverage build's program writes its counts at the exit, where its
  // user may not: elsewhere, then (a new directory, given to that user), and
  // they are dropped.
  Command MakeCommand(ChildEnds& ends) {
    Command command{setup_.wrapper, setup_.env};
    if (kEmulated) command.argv.emplace_back(kEmulator);
    command.argv.emplace_back(REFRAME_EXE);
    command.argv.insert(command.argv.end(), setup_.args.begin(), setup_.args.end());
    if (ids_.real != geteuid() || ids_.effective != geteuid()) {
      ends.exe = open(REFRAME_EXE, O_RDONLY | O_CLOEXEC);
      Require(ends.exe >= 0, "opening the program");
      char dir[] = "/tmp/reframe_gcov_XXXXXX";
      Require(mkdtemp(dir) != nullptr, "a directory for the coverage counts");
      gcov_dir_ = dir;
      Require(chown(dir, ids_.effective, ids_.effective) == 0,
              "giving the coverage directory to its user");
      command.env.push_back("GCOV_PREFIX=" + gcov_dir_);
    }
    return command;
  }

  void Start(const ChildEnds& ends, const Command& command) {
    std::vector<std::string> strings = command.argv;
    const std::size_t argc = strings.size();
    strings.insert(strings.end(), command.env.begin(), command.env.end());
    std::vector<char*> argv;
    std::vector<char*> envp;
    for (std::size_t i = 0; i < strings.size(); ++i) {
      (i < argc ? argv : envp).push_back(strings[i].data());
    }
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    pid_ = fork();
    Require(pid_ >= 0, "fork");
    if (pid_ == 0) RunProgram(ends, argv.data(), envp.data());
  }

  // In the child: its standard streams, the system staged for it, its user,
  // then the program. Only calls that are safe after fork() from here on.
  [[noreturn]] void RunProgram(const ChildEnds& ends, char* const* argv, char* const* envp) {
    if (dup2(ends.in, 0) < 0) _exit(126);
    if (setup_.error_output == ErrorOutput::kClosed ? close(2) != 0 : dup2(ends.err, 2) < 0) {
      _exit(126);
    }
    if (ends.out >= 0 ? dup2(ends.out, 1) < 0 : close(1) != 0) _exit(126);
    if (signal(SIGPIPE, setup_.ignore_sigpipe ? SIG_IGN : SIG_DFL) == SIG_ERR) _exit(126);
    const char* shown = shown_max_size_file_->path();
    if (shown[0] != '\0' && ShowPipeMaxSize(shown, geteuid()) != 0) _exit(125);
    const PipeGrowth growth = setup_.pipe_growth;
    if (growth != PipeGrowth::kAllowed && !over_limit_) {
      // Sizes above pipe-max-size, as the kernel refuses them; near the
      // user's limit, those above the growth, as the room check asks.
      const int allowed =
          growth == PipeGrowth::kNearLimit ? kGrownPipeSize : ShownPipeMaxSize(growth);
      if (!RefusePipeGrowth(static_cast<std::uint32_t>(allowed))) _exit(125);
    }
    for (const RefusedCall& refused : setup_.refused_calls) {
      if (!RefuseCall(refused)) _exit(125);
    }
    if (setup_.unmapped_namespace && unshare(CLONE_NEWUSER) != 0) _exit(125);
    if (ends.exe >= 0) {
      if (setgroups(0, nullptr) != 0 || setresgid(ids_.real, ids_.effective, ids_.effective) != 0 ||
          setresuid(ids_.real, ids_.effective, ids_.effective) != 0) {
        _exit(124);
      }
      fexecve(ends.exe, argv, envp);
    } else if (argv[0][0] == '/') {
      execve(argv[0], argv, envp);
    } else {
      execvpe(argv[0], argv, envp);
    }
    _exit(127);
  }

  void CloseChildsEnds(const ChildEnds& ends) {
    for (int fd : {ends.gone_reader, ends.in, ends.out, ends.err, ends.exe}) {
      if (fd >= 0) close(fd);
    }
    if (!fifo_dir_.empty()) {
      unlink((fifo_dir_ + "/in").c_str());
      rmdir(fifo_dir_.c_str());
    }
  }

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
    // FIONREAD is sys/ioctl.h's, defined in an architecture's own header.
    // NOLINTNEXTLINE(misc-include-cleaner)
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
  SetUserIdRun ids_{};       // the users the program runs as, real and effective
  bool over_limit_ = false;  // that user is over its pipe-memory limit
  HeldPipes held_;           // keep a user over its limit
  std::optional<PipeMaxSizeFile> shown_max_size_file_;  // bound in the child's namespace
  std::string gcov_dir_;                                // where the other user's coverage counts go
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

}  // namespace reframe_test

#endif  // REFRAME_TESTS_CHILD_PROCESS_H_
