// Runs the built executable through real pipes, files and devices.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/reference.h"

namespace {

using reframe_test::Bytes;
using reframe_test::ReferenceReframe;
using Clock = std::chrono::steady_clock;

constexpr auto kTimeLimit = std::chrono::seconds(60);

enum class Input { kPipe, kFile, kDirectory };
enum class Output { kPipe, kDevFull, kClosed, kReaderGone };

struct Plumbing {
  Input input = Input::kPipe;
  Output output = Output::kPipe;
  bool nonblocking_stdin = false;
  bool nonblocking_stdout = false;
  bool ignore_sigpipe = false;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::size_t feed_chunk = SIZE_MAX;  // bytes per write into a stdin pipe
  std::chrono::microseconds feed_pause{0};
  std::chrono::milliseconds read_delay{0};  // before stdout is first read
};

struct Outcome {
  Bytes out;
  std::string err;
  int exit_code = -1;  // set when the process exited
  int signal = 0;      // set when a signal ended it
  bool timed_out = false;
};

void SetNonblocking(int fd) { ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0); }

// One run of the executable. Every wait is bounded: a run that does not end in
// time is killed and reported as timed out.
class Child {
 public:
  Child(const Plumbing& setup, const Bytes& file_input) : setup_(setup), start_(Clock::now()) {
    signal(SIGPIPE, SIG_IGN);  // a vanished child must not take the test down
    int in_fd = -1, out_fd = -1, err[2];
    if (setup.input == Input::kPipe) {
      int p[2];
      EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
      in_fd = p[0];
      to_stdin_ = p[1];
      SetNonblocking(to_stdin_);
      if (setup.nonblocking_stdin) SetNonblocking(in_fd);
    } else if (setup.input == Input::kFile) {
      char name[] = "/tmp/reframe_test_XXXXXX";
      in_fd = mkostemp(name, O_CLOEXEC);
      EXPECT_GE(in_fd, 0);
      unlink(name);
      EXPECT_EQ(write(in_fd, file_input.data(), file_input.size()),
                static_cast<ssize_t>(file_input.size()));
      lseek(in_fd, 0, SEEK_SET);
    } else {
      in_fd = open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    int gone_reader = -1;
    if (setup.output == Output::kPipe || setup.output == Output::kReaderGone) {
      int p[2];
      EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
      out_fd = p[1];
      if (setup.nonblocking_stdout) SetNonblocking(out_fd);
      if (setup.output == Output::kPipe) {
        from_stdout_ = p[0];
        SetNonblocking(from_stdout_);
      } else {
        gone_reader = p[0];
      }
    } else if (setup.output == Output::kDevFull) {
      out_fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
    }
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    from_stderr_ = err[0];
    SetNonblocking(from_stderr_);

    std::vector<std::string> argv_s{REFRAME_EXE};
    argv_s.insert(argv_s.end(), setup.args.begin(), setup.args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = setup.env;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_ = fork();
    if (pid_ == 0) {
      dup2(in_fd, 0);
      if (out_fd >= 0) {
        dup2(out_fd, 1);
      } else {
        close(1);
      }
      dup2(err[1], 2);
      signal(SIGPIPE, setup.ignore_sigpipe ? SIG_IGN : SIG_DFL);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    EXPECT_GT(pid_, 0);
    if (gone_reader >= 0) close(gone_reader);
    close(in_fd);
    if (out_fd >= 0) close(out_fd);
    close(err[1]);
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

  void Send(const Bytes& bytes) { pending_.insert(pending_.end(), bytes.begin(), bytes.end()); }
  void EndInput() { end_input_ = true; }

  // Feeds stdin and drains stdout and stderr until `done` holds or the time
  // limit passes. Returns whether `done` came true.
  bool PumpUntil(const std::function<bool()>& done) {
    const auto deadline = start_ + kTimeLimit;
    auto next_feed = Clock::now();
    while (!done()) {
      const auto now = Clock::now();
      if (now >= deadline) return false;
      if (to_stdin_ >= 0 && sent_ == pending_.size() && end_input_) {
        close(to_stdin_);
        to_stdin_ = -1;
      }
      pollfd fds[3];
      int count = 0;
      const bool may_feed = to_stdin_ >= 0 && sent_ < pending_.size() && now >= next_feed;
      if (may_feed) fds[count++] = {to_stdin_, POLLOUT, 0};
      const bool may_read = from_stdout_ >= 0 && now >= start_ + setup_.read_delay;
      if (may_read) fds[count++] = {from_stdout_, POLLIN, 0};
      if (from_stderr_ >= 0) fds[count++] = {from_stderr_, POLLIN, 0};
      poll(fds, static_cast<nfds_t>(count), 5);
      if (may_feed) {
        const std::size_t n = std::min(setup_.feed_chunk, pending_.size() - sent_);
        const ssize_t w = write(to_stdin_, pending_.data() + sent_, n);
        if (w > 0) {
          sent_ += static_cast<std::size_t>(w);
          next_feed = Clock::now() + setup_.feed_pause;
        } else if (w < 0 && errno == EPIPE) {
          sent_ = pending_.size();  // the child is gone; its status tells why
          end_input_ = true;
        }
      }
      if (may_read)
        Drain(from_stdout_, [this](const char* b, std::size_t n) {
          outcome_.out.insert(outcome_.out.end(), b, b + n);
        });
      Drain(from_stderr_, [this](const char* b, std::size_t n) { outcome_.err.append(b, n); });
    }
    return true;
  }

  bool OutputClosed() const { return from_stdout_ < 0 && from_stderr_ < 0; }
  const Bytes& out() const { return outcome_.out; }

  Outcome Finish() {
    EndInput();
    if (!PumpUntil([this] { return OutputClosed(); })) {
      outcome_.timed_out = true;
      return outcome_;
    }
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() >= start_ + kTimeLimit) {
        outcome_.timed_out = true;
        return outcome_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    reaped_ = true;
    if (WIFEXITED(status)) outcome_.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) outcome_.signal = WTERMSIG(status);
    return outcome_;
  }

 private:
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
  Bytes pending_;
  std::size_t sent_ = 0;
  bool end_input_ = false;
  Outcome outcome_;
};

Outcome RunReframe(const Bytes& input, const Plumbing& setup = {}) {
  Child child(setup, input);
  if (setup.input == Input::kPipe) child.Send(input);
  return child.Finish();
}

Bytes Record(std::uint8_t payload_byte, std::size_t payload_size) {
  Bytes r(5 + payload_size + 2, payload_byte);
  r[0] = 0xA1;
  r[1] = 0x01;
  r[2] = 0x1A;
  r[3] = static_cast<std::uint8_t>((payload_size - 1) & 0xFF);
  r[4] = static_cast<std::uint8_t>((payload_size - 1) >> 8);
  r[r.size() - 2] = 0x0D;
  r[r.size() - 1] = 0x0A;
  return r;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

Bytes RandomStream(std::uint64_t seed, int records, bool truncated) {
  std::mt19937_64 rng(seed);
  return reframe_test::RandomStream(rng, records, truncated);
}

void ExpectClean(const Outcome& o, const Bytes& input) {
  EXPECT_FALSE(o.timed_out);
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(o.out == ReferenceReframe(input).output) << o.out.size() << " bytes written";
}

TEST(ProcessTest, StreamsFromPipesAndFiles) {
  const Bytes small = Record(0x00, 1);
  const Bytes big = Record(0x01, 65536);
  struct Case {
    const char* name;
    Bytes input;
  };
  const Case cases[] = {
      {"empty", {}},
      {"four bytes", {0x01, 0x02, 0x03, 0x04}},
      {"one small record", small},
      {"record then three bytes", Concat({small, {0, 0, 0}})},
      {"cut inside header", Concat({small, Bytes(big.begin(), big.begin() + 3)})},
      {"cut inside payload", Concat({small, Bytes(big.begin(), big.begin() + 40000)})},
      {"cut inside trailer", Concat({small, Bytes(big.begin(), big.end() - 1)})},
      {"largest then small", Concat({big, small, Record(0x7F, 259), small})},
      {"random", RandomStream(11, 200, true)},
  };
  for (const Case& c : cases) {
    for (Input input : {Input::kPipe, Input::kFile}) {
      SCOPED_TRACE(testing::Message() << c.name << (input == Input::kPipe ? " (pipe)" : " (file)"));
      Plumbing setup;
      setup.input = input;
      const Outcome o = RunReframe(c.input, setup);
      ExpectClean(o, c.input);
    }
  }
  const Outcome one = RunReframe(small);
  EXPECT_TRUE(one.out == (Bytes{0x01, 0xA1, 0x01, 0x1A, 0x00, 0x00, 0x0D, 0x0A, 0x00}));
}

TEST(ProcessTest, ArgumentsAndEnvironmentChangeNothing) {
  const Bytes input = RandomStream(12, 30, true);
  const std::vector<std::vector<std::string>> arg_sets = {{},
                                                          {"--help"},
                                                          {"-"},
                                                          {"", "--version", "/etc/passwd"},
                                                          {"-o", "/tmp/reframe_should_not_exist"}};
  for (const auto& args : arg_sets) {
    Plumbing setup;
    setup.args = args;
    setup.env = {"POSIXLY_CORRECT=1", "LANG=C.UTF-8", "REFRAME=--help", "TMPDIR=/nonexistent"};
    ExpectClean(RunReframe(input, setup), input);
  }
  EXPECT_NE(access("/tmp/reframe_should_not_exist", F_OK), 0);
}

TEST(ProcessTest, OneByteAtATime) {
  const Bytes input = Concat({Record(0x55, 259), Record(0x01, 1), {0x09, 0x09}});
  Plumbing setup;
  setup.feed_chunk = 1;
  setup.feed_pause = std::chrono::microseconds(300);
  ExpectClean(RunReframe(input, setup), input);
}

TEST(ProcessTest, NonblockingStdinAndStdoutAreWaitedOn) {
  const Bytes input = RandomStream(13, 120, false);
  Plumbing setup;
  setup.nonblocking_stdin = true;
  setup.nonblocking_stdout = true;
  setup.feed_chunk = 100000;
  setup.feed_pause = std::chrono::microseconds(2000);
  setup.read_delay = std::chrono::milliseconds(300);  // the output pipe fills up first
  ExpectClean(RunReframe(input, setup), input);
}

TEST(ProcessTest, LiveRecordsAreForwardedWhileInputStaysOpen) {
  const Bytes first = Record(0x21, 3);
  const Bytes second = Record(0x22, 700);
  Child child(Plumbing{}, {});
  child.Send(first);
  EXPECT_TRUE(child.PumpUntil([&] { return child.out().size() >= 11; }))
      << "the first record did not come out while stdin stayed open";
  child.Send(Bytes(second.begin(), second.begin() + 100));
  child.Send(Bytes(second.begin() + 100, second.end()));
  EXPECT_TRUE(child.PumpUntil([&] { return child.out().size() >= 11 + 708; }));
  const Outcome o = child.Finish();
  ExpectClean(o, Concat({first, second}));
}

TEST(ProcessTest, FailuresAreReported) {
  const Bytes input = RandomStream(14, 20, false);
  struct Case {
    const char* name;
    Plumbing setup;
    Bytes input;
    std::string err;
  };
  Plumbing dev_full, closed, directory, sigpipe_ignored;
  dev_full.output = Output::kDevFull;
  closed.output = Output::kClosed;
  directory.input = Input::kDirectory;
  sigpipe_ignored.output = Output::kReaderGone;
  sigpipe_ignored.ignore_sigpipe = true;
  const Case cases[] = {
      {"stdout is /dev/full", dev_full, input, "reframe: write error: No space left on device\n"},
      {"stdout closed", closed, input, "reframe: write error: Bad file descriptor\n"},
      {"stdin is a directory", directory, {}, "reframe: read error: Is a directory\n"},
      {"reader gone, SIGPIPE ignored", sigpipe_ignored, input,
       "reframe: write error: Broken pipe\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = RunReframe(c.input, c.setup);
    EXPECT_FALSE(o.timed_out);
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_EQ(o.err, c.err);
  }
}

TEST(ProcessTest, NothingToWriteIsNoFailure) {
  Plumbing closed;
  closed.output = Output::kClosed;
  const Outcome o = RunReframe(Bytes{1, 2, 3}, closed);
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.err, "");
}

TEST(ProcessTest, ReaderGoneEndsQuietlyBySigpipe) {
  Plumbing setup;
  setup.output = Output::kReaderGone;
  const Outcome o = RunReframe(RandomStream(15, 20, false), setup);
  EXPECT_FALSE(o.timed_out);
  EXPECT_EQ(o.signal, SIGPIPE);
  EXPECT_EQ(o.err, "");
}

}  // namespace
