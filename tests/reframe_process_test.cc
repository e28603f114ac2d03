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
using reframe_test::Concat;
using reframe_test::FilledRecord;
using reframe_test::ReferenceReframe;
using Clock = std::chrono::steady_clock;

// Built for another machine, the program under test runs through this
// emulator (and so does this test); empty when built for this one.
constexpr char kEmulator[] = REFRAME_EMULATOR;
constexpr bool kEmulated = kEmulator[0] != '\0';

enum class Input { kPipe, kFile, kDirectory };
enum class Output { kPipe, kDevFull, kClosed, kReaderGone };

struct Plumbing {
  Input input = Input::kPipe;
  Output output = Output::kPipe;
  bool nonblocking_stdin = false;
  bool nonblocking_stdout = false;
  int stdout_pipe_size = 0;  // when not 0, the stdout pipe's capacity
  bool ignore_sigpipe = false;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::size_t feed_chunk = SIZE_MAX;  // bytes per write into a stdin pipe
  std::chrono::microseconds feed_pause{0};
  std::chrono::milliseconds read_delay{0};  // before stdout is first read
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

void SetNonblocking(int fd) { ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0); }

// One run of the executable. Every wait is bounded: a run that does not end in
// time is killed and reported as timed out.
class Child {
 public:
  Child(const Plumbing& setup, const Bytes& file_input) : setup_(setup), start_(Clock::now()) {
    // A vanished child must not take the test down.
    EXPECT_NE(signal(SIGPIPE, SIG_IGN), SIG_ERR);
    int in_fd = -1;
    int out_fd = -1;
    int err[2];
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
      if (setup.stdout_pipe_size > 0) fcntl(out_fd, F_SETPIPE_SZ, setup.stdout_pipe_size);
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

    std::vector<std::string> argv_s = setup.wrapper;
    if (kEmulated) argv_s.emplace_back(kEmulator);
    argv_s.push_back(REFRAME_EXE);
    argv_s.insert(argv_s.end(), setup.args.begin(), setup.args.end());
    std::vector<char*> argv;
    std::vector<char*> envp;
    argv.reserve(argv_s.size() + 1);
    envp.reserve(setup.env.size() + 1);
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
      if (signal(SIGPIPE, setup.ignore_sigpipe ? SIG_IGN : SIG_DFL) == SIG_ERR) _exit(126);
      if (argv_s[0].front() == '/') {
        execve(argv[0], argv.data(), envp.data());
      } else {
        execvpe(argv[0], argv.data(), envp.data());
      }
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
  const Bytes& out() const { return outcome_.out; }

  Outcome Finish() {
    EndInput();
    if (!PumpUntil([this] { return OutputClosed(); })) {
      outcome_.timed_out = true;
      return outcome_;
    }
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() >= start_ + setup_.time_limit) {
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
  bool produced_all_ = false;
  Outcome outcome_;
};

Outcome RunReframe(const Bytes& input, const Plumbing& setup = {}) {
  Child child(setup, input);
  if (setup.input == Input::kPipe) child.Send(input);
  return child.Finish();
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
  const Bytes small = FilledRecord(0x00, 1);
  const Bytes big = FilledRecord(0x01, 65536);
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
      {"largest then small", Concat({big, small, FilledRecord(0x7F, 259), small})},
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
  const Bytes input = Concat({FilledRecord(0x55, 259), FilledRecord(0x01, 1), {0x09, 0x09}});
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
  const Bytes first = FilledRecord(0x21, 3);
  const Bytes second = FilledRecord(0x22, 700);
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
  Plumbing dev_full;
  Plumbing closed;
  Plumbing directory;
  Plumbing sigpipe_ignored;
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

TEST(LargeStreamTest, PastFourGibOverPipes) {
  if (kEmulated) GTEST_SKIP() << "gigabytes through two emulated processes take too long";
  constexpr std::uint64_t kTotal = (std::uint64_t{43} << 30) / 10;  // 4.3 GiB of input
  std::uint64_t produced = 0;
  std::uint64_t record_index = 0;
  Digest expected;
  Digest actual;
  Plumbing setup;
  setup.time_limit = std::chrono::seconds(600);
  setup.produce = [&](Bytes& chunk) {
    if (produced >= kTotal) return false;
    chunk.reserve(std::size_t{4} << 20);
    while (chunk.size() < (std::size_t{4} << 20)) {
      // Mostly the largest payloads, with runs of tiny ones and odd sizes.
      const std::uint64_t i = record_index++;
      const std::size_t payload = i % 50 < 40 ? 65536 : i % 50 < 47 ? 1 : 1 + (i * 7919) % 3000;
      const std::size_t at = chunk.size();
      chunk.resize(at + payload + reframe_test::kInputOverhead, static_cast<std::uint8_t>(i));
      std::memcpy(chunk.data() + at, &i, 3);
      reframe_test::PutLengthField(&chunk[at + 3], payload);
      std::memcpy(chunk.data() + at + 5, &i, 8 < payload ? 8 : payload);
      chunk[at + 5 + payload] = static_cast<std::uint8_t>(i >> 8);
    }
    const Bytes out = ReferenceReframe(chunk).output;
    expected.Update(out.data(), out.size());
    produced += chunk.size();
    return true;
  };
  setup.consume = [&](const std::uint8_t* data, std::size_t size) { actual.Update(data, size); };
  Child child(setup, {});
  const Outcome o = child.Finish();
  EXPECT_FALSE(o.timed_out);
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.err, "");
  const auto [want, want_length] = expected.Final();
  const auto [got, got_length] = actual.Final();
  EXPECT_GT(want_length, std::uint64_t{1} << 32);
  EXPECT_EQ(got_length, want_length);
  EXPECT_EQ(got, want);
}

// Faults injected into the filter's own system calls with strace. strace
// counts every read() and writev() of the process, the dynamic loader's and a
// sanitizer runtime's among them, so a dry run first finds the numbers of the
// first calls on standard input and output; each test also checks in strace's
// log that the faults met those streams.
class FaultInjectionTest : public testing::Test {
 protected:
  void SetUp() override {
    if (kEmulated) GTEST_SKIP() << "strace would trace the emulator, not the program";
    // A fixed command: can strace run and trace here?
    if (std::system("strace -o /dev/null true >/dev/null 2>&1") != 0) {  // NOLINT(cert-env33-c)
      GTEST_SKIP() << "strace is missing or cannot trace here";
    }
    char name[] = "/tmp/reframe_strace_XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    log_path_ = name;

    Plumbing dry = Traced({});
    const Bytes one = RandomStream(20, 1, false);
    ExpectClean(RunReframe(one, dry), one);
    int reads = 0;
    int writes = 0;
    for (const std::string& l : LogLines()) {
      if (l.rfind("read(", 0) == 0) {
        ++reads;
        if (first_stdin_read_ == 0 && l.rfind("read(0,", 0) == 0) first_stdin_read_ = reads;
      } else if (l.rfind("writev(", 0) == 0) {
        ++writes;
        if (first_stdout_write_ == 0 && l.rfind("writev(1,", 0) == 0) first_stdout_write_ = writes;
      }
    }
    ASSERT_GT(first_stdin_read_, 0);
    ASSERT_GT(first_stdout_write_, 0);
  }
  void TearDown() override {
    if (!log_path_.empty()) unlink(log_path_.c_str());
  }

  // Runs the filter under strace with these injections. LeakSanitizer, where
  // it is built in, cannot work under a tracer.
  Plumbing Traced(std::initializer_list<std::string> injections) const {
    Plumbing setup;
    setup.wrapper = {"strace", "-qq", "-o", log_path_, "-e", "trace=read,writev"};
    for (const std::string& i : injections) {
      setup.wrapper.push_back("-e");
      setup.wrapper.push_back(i);
    }
    setup.env = {"ASAN_OPTIONS=detect_leaks=0"};
    return setup;
  }

  // "when=" for the n-th call (counted from 1) on standard input or output.
  std::string OnRead(int n, const std::string& step = "") const {
    return "when=" + std::to_string(first_stdin_read_ + n - 1) + step;
  }
  std::string OnWrite(int n, const std::string& step = "") const {
    return "when=" + std::to_string(first_stdout_write_ + n - 1) + step;
  }

  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    FILE* f = fopen(log_path_.c_str(), "r");
    if (f == nullptr) return lines;
    char line[8192];
    while (fgets(line, sizeof line, f) != nullptr) lines.emplace_back(line);
    EXPECT_EQ(fclose(f), 0);
    return lines;
  }

  int Count(const std::string& prefix, const std::string& part) const {
    int n = 0;
    for (const std::string& l : LogLines()) {
      if (l.rfind(prefix, 0) == 0 && l.find(part) != std::string::npos) ++n;
    }
    return n;
  }

  std::string log_path_;
  int first_stdin_read_ = 0;
  int first_stdout_write_ = 0;
};

TEST_F(FaultInjectionTest, InterruptedReadsAndWritesAreRetried) {
  const Bytes input = RandomStream(21, 120, true);
  Plumbing setup = Traced({"inject=read:error=EINTR:" + OnRead(1, "+2"),
                           "inject=writev:error=EINTR:" + OnWrite(1, "+2")});
  setup.input = Input::kFile;
  ExpectClean(RunReframe(input, setup), input);
  EXPECT_GE(Count("read(0,", "EINTR (Interrupted system call) (INJECTED)"), 2);
  EXPECT_GE(Count("writev(1,", "EINTR (Interrupted system call) (INJECTED)"), 2);
}

TEST_F(FaultInjectionTest, ReadErrorAfterDataKeepsEarlierRecords) {
  const Bytes input = RandomStream(22, 200, false);
  // The third read of standard input fails.
  Plumbing setup = Traced({"inject=read:error=EIO:" + OnRead(3)});
  setup.input = Input::kFile;
  const Outcome o = RunReframe(input, setup);
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.err, "reframe: read error: Input/output error\n");
  // What the successful reads of standard input delivered before the fault.
  std::size_t delivered = 0;
  int injected = 0;
  for (const std::string& l : LogLines()) {
    if (l.rfind("read(0,", 0) != 0) continue;
    if (l.find("(INJECTED)") != std::string::npos) {
      ++injected;
      break;
    }
    delivered += std::stoul(l.substr(l.rfind("= ") + 2));
  }
  ASSERT_EQ(injected, 1);
  ASSERT_GT(delivered, 0u);
  ASSERT_LT(delivered, input.size());
  EXPECT_TRUE(o.out == ReferenceReframe(input.data(), delivered).output);
  EXPECT_FALSE(o.out.empty());
}

TEST_F(FaultInjectionTest, ShortWritesAreContinued) {
  // A non-blocking stdout pipe, read late: writes are cut short once it
  // fills. (Writes of at most one page are never cut short, and a pipe's
  // capacity up to 256 KiB makes the filter write whole multiples of it; so
  // the pipe here is larger, and the filter writes whatever sizes it has.)
  const Bytes input = RandomStream(23, 300, false);
  Plumbing setup = Traced({});
  setup.nonblocking_stdout = true;
  setup.stdout_pipe_size = 1 << 20;
  setup.read_delay = std::chrono::milliseconds(200);
  ExpectClean(RunReframe(input, setup), input);
  int short_writes = 0;
  for (const std::string& l : LogLines()) {
    if (l.rfind("writev(1,", 0) != 0 || l.find(", ...]") != std::string::npos) continue;
    std::size_t asked = 0;
    for (std::size_t at = l.find("iov_len="); at != std::string::npos;
         at = l.find("iov_len=", at + 1)) {
      asked += std::stoul(l.substr(at + 8));
    }
    const std::size_t eq = l.rfind("= ");
    if (eq == std::string::npos || l[eq + 2] == '-') continue;
    if (std::stoul(l.substr(eq + 2)) < asked) ++short_writes;
  }
  EXPECT_GT(short_writes, 0) << "no write was cut short; the test did not test";
}

TEST_F(FaultInjectionTest, PipeTakesWholeMultiplesOfItsCapacity) {
  // Input from a file always waits, so every write into the pipe but the
  // last is a whole multiple of the pipe's capacity.
  constexpr std::size_t kCapacity = std::size_t{64} << 10;
  const Bytes input = RandomStream(24, 300, false);
  Plumbing setup = Traced({});
  setup.input = Input::kFile;
  setup.stdout_pipe_size = static_cast<int>(kCapacity);
  ExpectClean(RunReframe(input, setup), input);
  std::vector<std::size_t> writes;
  for (const std::string& l : LogLines()) {
    const std::size_t eq = l.rfind("= ");
    if (l.rfind("writev(1,", 0) == 0 && eq != std::string::npos && l[eq + 2] != '-') {
      writes.push_back(std::stoul(l.substr(eq + 2)));
    }
  }
  ASSERT_GE(writes.size(), 3u);
  writes.pop_back();
  for (const std::size_t w : writes) EXPECT_EQ(w % kCapacity, 0u) << "a write of " << w << " bytes";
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
