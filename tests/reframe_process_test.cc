// SPDX-License-Identifier: MIT
// Runs the built executable through real pipes, FIFOs, sockets, terminals,
// files and devices, grouped by what it promises: byte-exact streams, live
// forwarding, failures that speak, and (under strace) its system calls and
// their faults.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tests/child_process.h"
#include "tests/pipe_staging.h"
#include "tests/records.h"
#include "tests/reference.h"
#include "tests/strace_log.h"

namespace {

using reframe_test::Bytes;
using reframe_test::Child;
using reframe_test::Concat;
using reframe_test::Describe;
using reframe_test::ErrorOutput;
using reframe_test::FilledRecord;
using reframe_test::Head;
using reframe_test::Input;
using reframe_test::kEmulated;
using reframe_test::Outcome;
using reframe_test::Output;
using reframe_test::PipeGrowth;
using reframe_test::Plumbing;
using reframe_test::ReferenceReframe;
using reframe_test::RefusedCall;
using reframe_test::RunReframe;
using reframe_test::SysCall;

// Built with LeakSanitizer, the program checks for leaks at its exit by
// tracing its own threads, which a process whose real and effective users
// differ does not allow: such a run fails there, whatever it did.
constexpr bool kLeakChecked = REFRAME_LEAK_CHECKED != 0;

Bytes RandomStream(std::uint64_t seed, int records, bool truncated) {
  std::mt19937_64 rng(seed);
  return reframe_test::RandomStream(rng, records, truncated);
}

// For a path this machine cannot make: the test skips, saying why. Built
// natively and run with CI set in the environment, it fails instead, so that
// CI cannot pass without the path; an emulated build skips (a system-call
// filter or strace would meet the emulator's calls, not the program's).
void CannotMakeHere(const std::string& why) {
  if (std::getenv("CI") != nullptr && !kEmulated) {
    ADD_FAILURE() << "CI is set, and this test cannot make its path here: " << why;
    return;
  }
  GTEST_SKIP() << why;
}

// Each way of answering pipe growth that this machine can stage for the
// program; the test ends by reporting each it could not (CannotMakeHere).
struct Growths {
  Growths() : here(reframe_test::StagedPipeGrowths()) {}
  ~Growths() {
    std::string why;
    for (const std::string& reason : here.not_staged) why += (why.empty() ? "" : "; ") + reason;
    if (!why.empty()) CannotMakeHere("not staged here: " + why);
  }
  Growths(const Growths&) = delete;
  Growths& operator=(const Growths&) = delete;
  const std::vector<PipeGrowth>& staged() const { return here.staged; }
  reframe_test::PipeGrowthsHere here;
};

constexpr int KiB = 1024;

// The capacities the program leaves its pipes at under each way the system
// answers, worked out from the manual ("Pipes"). It grows only anonymous
// pipes of its own user: to 256 KiB each where both standard streams are
// such pipes, an output pipe alone to 512 KiB, an input pipe alone to
// 256 KiB; never past pipe-max-size (1 MiB where nothing lower is staged),
// and only while a new pipe of the user could still be grown to 1 MiB, or
// to pipe-max-size where that is lower. A pipe it does not grow stays as
// made.
struct GrownSizes {
  PipeGrowth growth;
  int made;       // a new pipe of the user, as the test makes it
  int both;       // each pipe, where both streams are pipes it may grow
  int in_alone;   // the input pipe, where the output is no pipe it may grow
  int out_alone;  // the output pipe, where the input is no pipe it may grow
};
constexpr GrownSizes kGrownSizes[] = {
    {PipeGrowth::kAllowed, 64 * KiB, 256 * KiB, 256 * KiB, 512 * KiB},
    {PipeGrowth::kRefused, 64 * KiB, 64 * KiB, 64 * KiB, 64 * KiB},
    // The probe for 1 MiB of room is refused, as any size above 256 KiB.
    {PipeGrowth::kNearLimit, 64 * KiB, 64 * KiB, 64 * KiB, 64 * KiB},
    // New pipes get 2 pages, and the probe so gets less than 64 KiB.
    {PipeGrowth::kUserOverLimit, 8 * KiB, 8 * KiB, 8 * KiB, 8 * KiB},
    // pipe-max-size 32 KiB: the growth would make no pipe larger.
    {PipeGrowth::kMaxSizeBelowDefault, 64 * KiB, 64 * KiB, 64 * KiB, 64 * KiB},
    // 128 KiB: every pipe grown to it; the room asked is 128 KiB.
    {PipeGrowth::kMaxSizeBelowGrowth, 64 * KiB, 128 * KiB, 128 * KiB, 128 * KiB},
    // 512 KiB: the growth fits; the room asked is 512 KiB.
    {PipeGrowth::kMaxSizeBelowRoom, 64 * KiB, 256 * KiB, 256 * KiB, 512 * KiB},
};

// The row of `growth`. Where this test process may grow no pipe at all (as
// under tests/without_pipe_growth), neither may the program: every pipe
// stays as made.
GrownSizes GrownSizesFor(PipeGrowth growth) {
  static const bool none_grow = reframe_test::OwnPipeGrowth() == reframe_test::OwnGrowth::kNone;
  for (GrownSizes sizes : kGrownSizes) {
    if (sizes.growth != growth) continue;
    if (none_grow) sizes.both = sizes.in_alone = sizes.out_alone = sizes.made;
    return sizes;
  }
  ADD_FAILURE() << "kGrownSizes has no row" << Describe(growth);
  return {};
}

// Which of its standard streams the program may grow in `setup`: as the
// manual says, an anonymous pipe (not a named FIFO, a socket or a terminal)
// of its own user. And none where standard output or standard error is
// closed: the manual does not say so, but a probe pipe must not take a
// standard stream's descriptor, which the room check's would there, so its
// answer is no.
struct Growable {
  bool in;
  bool out;
};
Growable GrowableStreams(const Plumbing& setup) {
  const bool closed = setup.output == Output::kClosed || setup.error_output == ErrorOutput::kClosed;
  return {setup.input == Input::kPipe && !closed, setup.output != Output::kDevFull && !closed};
}

// The pipes the program was given in `setup`, as made and of its own user,
// end at the capacities kGrownSizes gives them.
void ExpectPipesEndGrown(const Outcome& o, const Plumbing& setup) {
  const GrownSizes sizes = GrownSizesFor(setup.pipe_growth);
  const Growable grows = GrowableStreams(setup);
  const int in = !grows.in ? sizes.made : grows.out ? sizes.both : sizes.in_alone;
  const int out = !grows.out ? sizes.made : grows.in ? sizes.both : sizes.out_alone;
  if (o.stdin_pipe_before > 0) {
    EXPECT_EQ(o.stdin_pipe_after, in)
        << "standard input's pipe, of " << o.stdin_pipe_before << " bytes at the start";
  }
  if (o.stdout_pipe_before > 0) {
    EXPECT_EQ(o.stdout_pipe_after, out)
        << "standard output's pipe, of " << o.stdout_pipe_before << " bytes at the start";
  }
}

void ExpectClean(const Outcome& o, const Bytes& input) {
  EXPECT_FALSE(o.timed_out);
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(o.out == ReferenceReframe(input).output) << o.out.size() << " bytes written";
}

// Sets `setup` up so that the program waits on descriptor `fd` (0 or 1) with
// poll(): a non-blocking standard input, a pipe, fed in pieces with pauses;
// or a non-blocking standard output read only once it is full, from a file
// (always ready) unless standard input is waited on too. Called for both,
// in either order, it waits on both.
void WaitOn(int fd, Plumbing& setup) {
  if (fd == 0) {
    setup.input = Input::kPipe;
    setup.nonblocking_stdin = true;
    setup.feed_chunk = 100000;
    setup.feed_pause = std::chrono::microseconds(2000);
  } else {
    if (!setup.nonblocking_stdin) setup.input = Input::kFile;
    setup.nonblocking_stdout = true;
    setup.read_once_full = true;
  }
}

// --- Byte-exact streams ---------------------------------------------------

TEST(ByteExactTest, StreamsFromPipesAndFiles) {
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
      {"cut inside header", Concat({small, Head(big, 3)})},
      {"cut inside payload", Concat({small, Head(big, 40000)})},
      {"cut inside trailer", Concat({small, Head(big, big.size() - 1)})},
      {"largest then small", Concat({big, small, FilledRecord(0x7F, 259), small})},
      {"random", RandomStream(11, 200, true)},
  };
  const Growths growths;
  for (const Case& c : cases) {
    for (Input input : {Input::kPipe, Input::kFile}) {
      for (const PipeGrowth growth : growths.staged()) {
        SCOPED_TRACE(testing::Message() << c.name << (input == Input::kPipe ? " (pipe)" : " (file)")
                                        << Describe(growth));
        Plumbing setup;
        setup.input = input;
        setup.pipe_growth = growth;
        const Outcome o = RunReframe(c.input, setup);
        ExpectClean(o, c.input);
        ExpectPipesEndGrown(o, setup);
      }
    }
  }
  const Outcome one = RunReframe(small);
  EXPECT_TRUE(one.out == (Bytes{0x01, 0xA1, 0x01, 0x1A, 0x00, 0x00, 0x0D, 0x0A, 0x00}));
}

TEST(ByteExactTest, ArgumentsAndEnvironmentChangeNothing) {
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

TEST(ByteExactTest, OneByteAtATime) {
  const Bytes input = Concat({FilledRecord(0x55, 259), FilledRecord(0x01, 1), {0x09, 0x09}});
  Plumbing setup;
  setup.feed_chunk = 1;
  setup.feed_pause = std::chrono::microseconds(300);
  ExpectClean(RunReframe(input, setup), input);
}

// --- Live forwarding ------------------------------------------------------

// Each kind of standard input, in front of a pipe. The producer writes one
// complete record and part of the next, then pauses until the complete
// record has come out; then it writes the rest, in a second write.
TEST(LiveInputTest, CompleteRecordsComeOutWhileTheProducerPauses) {
  struct Case {
    const char* name;
    Input input;
    bool nonblocking;
    // Once the producer closes, a read of a terminal whose other side is
    // gone reports EIO, or the end of input when the hang-up came first:
    // either way every record is out.
    bool may_end_in_eio;
  };
  const Case cases[] = {
      {"anonymous pipe", Input::kPipe, false, false},
      {"named FIFO", Input::kFifo, false, false},
      {"anonymous pipe, O_NONBLOCK", Input::kPipe, true, false},
      {"named FIFO, O_NONBLOCK", Input::kFifo, true, false},
      {"socket pair", Input::kSocketPair, false, false},
      {"pseudo-terminal, raw", Input::kPty, false, true},
  };
  const Bytes first = FilledRecord(0x21, 3);
  const Bytes second = FilledRecord(0x22, 700);
  const Bytes first_out = ReferenceReframe(first).output;
  const Bytes both_out = ReferenceReframe(Concat({first, second})).output;
  const Growths growths;
  for (const Case& c : cases) {
    for (const PipeGrowth growth : growths.staged()) {
      SCOPED_TRACE(testing::Message() << c.name << Describe(growth));
      Plumbing setup;
      setup.input = c.input;
      setup.nonblocking_stdin = c.nonblocking;
      setup.pipe_growth = growth;
      setup.time_limit = std::chrono::seconds(20);
      Child child(setup);
      child.Send(Concat({first, Head(second, 100)}));
      ASSERT_TRUE(child.PumpUntil([&] { return child.out().size() >= first_out.size(); }))
          << "the complete record did not come out while the producer paused";
      EXPECT_TRUE(child.out() == first_out) << child.out().size() << " bytes out during the pause";
      child.Send(Bytes(second.begin() + 100, second.end()));
      ASSERT_TRUE(child.PumpUntil([&] { return child.out().size() >= both_out.size(); }))
          << "the record split over two writes did not come out";
      const Outcome o = child.Finish();
      EXPECT_FALSE(o.timed_out);
      EXPECT_TRUE(o.out == both_out) << o.out.size() << " bytes written";
      ExpectPipesEndGrown(o, setup);
      if (c.may_end_in_eio && o.exit_code == 1) {
        EXPECT_EQ(o.err, "reframe: read error: Input/output error\n");
      } else {
        EXPECT_EQ(o.exit_code, 0);
        EXPECT_EQ(o.err, "");
      }
    }
  }
}

// --- Pipe capacity --------------------------------------------------------

// One row of the growth tables: a way the system answers, the streams the
// program is given, and the capacities it leaves them at, worked out from
// the manual.
struct GrowthRow {
  const char* name;
  PipeGrowth growth;
  Input input;
  decltype(Plumbing::pipes_owner) owner;  // the pipes' maker, when not this process
  int preset;                             // the pipes' capacity before the start, 0 as made
  int in;                                 // standard input's capacity, 0 for no pipe
  int out;                                // standard output's
  bool unmapped = false;                  // run in a user namespace that maps no user
  decltype(Plumbing::set_user_id) set_user_id = {};  // run as two users
};

// Runs each row whose way of answering this machine can stage, and checks
// both pipes while the program runs and at its end. Where this machine
// cannot stage a row, the test says which and why, and skips (with CI set,
// fails). A build whose program checks for leaks at its exit cannot run a
// set-user-ID row, and skips it, saying so.
void CheckGrowthRows(const std::vector<GrowthRow>& rows) {
  const std::string refusal = reframe_test::PipeSizeRefusal(1024 * KiB);
  if (!refusal.empty()) {
    CannotMakeHere("growth cannot be shown where this test's own pipes cannot grow: " + refusal);
    return;
  }
  const Growths growths;
  std::string leak_checked;
  const Bytes first = FilledRecord(0x31, 5);
  const Bytes first_out = ReferenceReframe(first).output;
  for (const GrowthRow& c : rows) {
    if (std::find(growths.staged().begin(), growths.staged().end(), c.growth) ==
        growths.staged().end()) {
      continue;  // named by `growths` at the end
    }
    SCOPED_TRACE(c.name);
    // cppcheck-suppress knownConditionTrueFalse ; constant in each build, not in all
    if (c.set_user_id && kLeakChecked) {
      leak_checked += std::string(leak_checked.empty() ? "" : "; ") + c.name;
      continue;
    }
    if (c.unmapped) {
      const std::string why = reframe_test::AnswerOfAChild(
          [] { return unshare(CLONE_NEWUSER) == 0 ? std::string() : std::strerror(errno); });
      if (!why.empty()) {
        CannotMakeHere(std::string(c.name) + ": no user namespace can be made here: " + why);
        continue;
      }
    }
    Plumbing setup;
    setup.pipe_growth = c.growth;
    setup.input = c.input;
    setup.pipes_owner = c.owner;
    setup.set_user_id = c.set_user_id;
    setup.unmapped_namespace = c.unmapped;
    setup.stdin_pipe_size = c.input == Input::kPipe ? c.preset : 0;
    setup.stdout_pipe_size = c.preset;
    setup.time_limit = std::chrono::seconds(20);
    Child child(setup);
    child.Send(first);
    // Once a record is out, the program has set up both streams.
    ASSERT_TRUE(child.PumpUntil([&] { return child.out().size() >= first_out.size(); }));
    const bool in_pipe = c.input == Input::kPipe || c.input == Input::kFifo;
    const int in_now = in_pipe ? reframe_test::PipeCapacity(child.InputEnd()) : 0;
    const int out_now = reframe_test::PipeCapacity(child.OutputEnd());
    const Outcome o = child.Finish();
    ExpectClean(o, first);
    EXPECT_EQ(in_now, c.in) << "standard input while it runs, of " << o.stdin_pipe_before
                            << " bytes at the start";
    EXPECT_EQ(out_now, c.out) << "standard output while it runs, of " << o.stdout_pipe_before
                              << " bytes at the start";
    EXPECT_EQ(o.stdin_pipe_after, c.in) << "standard input at the end";
    EXPECT_EQ(o.stdout_pipe_after, c.out) << "standard output at the end";
    // The pipes started as made (for a user over its limit, cut), or preset.
    const int start = c.preset > 0 ? c.preset : GrownSizesFor(c.growth).made;
    EXPECT_EQ(o.stdin_pipe_before, in_pipe ? start : 0) << "standard input at the start";
    EXPECT_EQ(o.stdout_pipe_before, start) << "standard output at the start";
  }
  if (!leak_checked.empty()) {
    GTEST_SKIP() << "a set-user-ID run cannot have the leak check this build's program makes at "
                    "its exit: rows not run: "
                 << leak_checked;
  }
}

// Pipes are grown where the system lets the program and the user's pipe
// memory has room to spare: an output pipe alone to 512 KiB, pipes on both
// sides to 256 KiB each. A larger pipe is left as it is, and so are a named
// FIFO and pipes whose maker a user namespace leaves unmapped. A refusal changes nothing the user
// sees: no message, the same bytes, status 0. Each way the system may answer is staged for the
// program.
TEST(PipeGrowthTest, PipesAreGrownWhereTheSystemAllowsIt) {
  const int larger = 1024 * KiB;
  CheckGrowthRows({
      {"default pipes", PipeGrowth::kAllowed, Input::kPipe, {}, 0, 256 * KiB, 256 * KiB},
      {"an output pipe alone, from a socket",
       PipeGrowth::kAllowed,
       Input::kSocketPair,
       {},
       0,
       0,
       512 * KiB},
      {"a named FIFO in, a pipe out",
       PipeGrowth::kAllowed,
       Input::kFifo,
       {},
       0,
       64 * KiB,
       512 * KiB},
      {"pipes seen from a user namespace that does not map their maker",
       PipeGrowth::kAllowed,
       Input::kPipe,
       {},
       0,
       64 * KiB,
       64 * KiB,
       true},
      {"pipes already larger", PipeGrowth::kAllowed, Input::kPipe, {}, larger, larger, larger},
      {"growth refused", PipeGrowth::kRefused, Input::kPipe, {}, 0, 64 * KiB, 64 * KiB},
      {"pipe memory near its limit",
       PipeGrowth::kNearLimit,
       Input::kPipe,
       {},
       0,
       64 * KiB,
       64 * KiB},
      {"a user over its pipe-memory limit",
       PipeGrowth::kUserOverLimit,
       Input::kPipe,
       {},
       0,
       8 * KiB,
       8 * KiB},
      {"pipe-max-size below the default",
       PipeGrowth::kMaxSizeBelowDefault,
       Input::kPipe,
       {},
       0,
       64 * KiB,
       64 * KiB},
      {"pipe-max-size below the growth",
       PipeGrowth::kMaxSizeBelowGrowth,
       Input::kPipe,
       {},
       0,
       128 * KiB,
       128 * KiB},
      {"pipe-max-size below the room asked",
       PipeGrowth::kMaxSizeBelowRoom,
       Input::kPipe,
       {},
       0,
       256 * KiB,
       256 * KiB},
      {"pipe-max-size below the growth, output alone",
       PipeGrowth::kMaxSizeBelowGrowth,
       Input::kSocketPair,
       {},
       0,
       0,
       128 * KiB},
  });
}

// The pipes of another user (as under sudo), whose pipe memory the program
// cannot check, are never grown; nor are its own pipes in a set-user-ID run,
// by the pipes' maker or of a program the maker owns: pipes are grown only
// for a user who is both the real and the effective one. Only root can make
// pipes as another user or run the program as two users: for anyone else
// this test skips, and says so, CI set or not, as who runs the suite is no
// fault of the machine.
TEST(PipeGrowthTest, PipesOfAnotherUserAreNeverGrown) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "only root can make pipes as another user or run the program as two users";
  }
  // Root in a user namespace that maps neither user is root only in name.
  const std::string why = reframe_test::AnswerOfAChild([] {
    return setresuid(reframe_test::kThirdUser, reframe_test::kOtherUser, 0) == 0
               ? std::string()
               : std::strerror(errno);
  });
  if (!why.empty()) {
    GTEST_SKIP() << "root here cannot act as users " << reframe_test::kOtherUser << " and "
                 << reframe_test::kThirdUser << ": " << why;
  }
  // cppcheck-suppress knownConditionTrueFalse ; constant in each build, not in all
  if (kEmulated) {
    CannotMakeHere("these rows run the program itself as root stages it, not through an emulator");
    return;
  }
  CheckGrowthRows({
      {"pipes of another user, as under sudo", PipeGrowth::kAllowed, Input::kPipe,
       reframe_test::kOtherUser, 0, 64 * KiB, 64 * KiB},
      {"a set-user-ID run by the pipes' maker", PipeGrowth::kAllowed, Input::kPipe,
       reframe_test::kOtherUser, 0, 64 * KiB, 64 * KiB, false,
       reframe_test::SetUserIdRun{reframe_test::kOtherUser, reframe_test::kThirdUser}},
      {"a set-user-ID program of the pipes' maker, run by another user", PipeGrowth::kAllowed,
       Input::kPipe, reframe_test::kOtherUser, 0, 64 * KiB, 64 * KiB, false,
       reframe_test::SetUserIdRun{reframe_test::kThirdUser, reframe_test::kOtherUser}},
  });
}

// --- Failures -------------------------------------------------------------

TEST(FailureTest, EachEndHasItsStatusAndMessage) {
  const Bytes input = RandomStream(14, 20, false);
  struct Case {
    const char* name;
    Plumbing setup;
    Bytes input;
    int exit_code;
    int signal;
    std::string err;
  };
  Plumbing dev_full;
  Plumbing closed;
  Plumbing directory;
  Plumbing sigpipe_ignored;
  Plumbing reader_gone;
  dev_full.output = Output::kDevFull;
  closed.output = Output::kClosed;
  directory.input = Input::kDirectory;
  sigpipe_ignored.output = Output::kReaderGone;
  sigpipe_ignored.ignore_sigpipe = true;
  reader_gone.output = Output::kReaderGone;
  // Where the message cannot be written either, the status still tells.
  Plumbing both_full = dev_full;
  Plumbing stderr_closed = dev_full;
  Plumbing both_closed = closed;
  both_full.error_output = ErrorOutput::kDevFull;
  stderr_closed.error_output = ErrorOutput::kClosed;
  both_closed.error_output = ErrorOutput::kClosed;
  const Case cases[] = {
      {"stdout is /dev/full", dev_full, input, 1, 0,
       "reframe: write error: No space left on device\n"},
      {"stdout closed", closed, input, 1, 0, "reframe: write error: Bad file descriptor\n"},
      {"stdout closed, nothing to write", closed, {1, 2, 3}, 0, 0, ""},
      {"stdout and stderr are /dev/full", both_full, input, 1, 0, ""},
      {"stdout is /dev/full, stderr closed", stderr_closed, input, 1, 0, ""},
      {"stdout and stderr closed", both_closed, input, 1, 0, ""},
      {"stdin is a directory", directory, {}, 1, 0, "reframe: read error: Is a directory\n"},
      {"reader gone, SIGPIPE ignored", sigpipe_ignored, input, 1, 0,
       "reframe: write error: Broken pipe\n"},
      // As other filters: the default action of SIGPIPE ends it quietly.
      {"reader gone", reader_gone, input, -1, SIGPIPE, ""},
  };
  const Growths growths;
  for (const Case& c : cases) {
    for (const PipeGrowth growth : growths.staged()) {
      SCOPED_TRACE(testing::Message() << c.name << Describe(growth));
      Plumbing setup = c.setup;
      setup.pipe_growth = growth;
      const Outcome o = RunReframe(c.input, setup);
      EXPECT_FALSE(o.timed_out);
      EXPECT_EQ(o.exit_code, c.exit_code);
      EXPECT_EQ(o.signal, c.signal);
      EXPECT_EQ(o.err, c.err);
      ExpectPipesEndGrown(o, setup);
    }
  }
}

// --- Calls the system refuses ----------------------------------------------

// Every optional call the program makes may be refused, as a kernel without
// it or a sandbox refuses it (EPERM, EACCES, ENOSYS, EINVAL; EOPNOTSUPP where glibc
// reports a missing flag so), or answered without its work being done
// (success, 0, from a seccomp rule or an interposed library): the pipe2()
// of the room probe, fcntl() on pipe sizes, fstatfs() that tells an
// anonymous pipe, the no-wait read preadv2(RWF_NOWAIT), and poll() (ppoll()
// where the kernel has no poll call) both where it asks whether input
// waits and where it waits on a non-blocking stream. Each is refused while
// the program runs a path that makes it; the output is byte-exact, with no
// message and status 0. (A no-wait read never returns 0 on a pipe that still
// has a writer, so a 0 is checked by the plain read that follows.) A real failure of
// the no-wait read is a read error, which also shows that the refused call
// was made.
TEST(RefusedCallTest, EveryRefusalIsSilent) {
  // cppcheck-suppress knownConditionTrueFalse ; constant in each build, not in all
  if (!reframe_test::CanFilterCalls()) {
    CannotMakeHere("this build cannot make the system refuse a call or the pipes' growth");
    return;
  }
  const Bytes input = RandomStream(27, 60, true);
  ASSERT_GT(input.size(), std::size_t{4} << 16) << "the stream should span several pipe units";
  // Where the refused call is made.
  enum class Path {
    kGrowth,       // pipes on both sides, grown at the start; input live
    kNoWaitRead,   // output held for an ungrown pipe: preadv2 asks
    kReadyPoll,    // the same from a named FIFO, which poll() asks
    kWaitingPoll,  // non-blocking streams, waited on
  };
  struct Call {
    const char* name;
    std::vector<RefusedCall> refused;  // `error` is set per case
    Path path;
    std::vector<int> errors;  // 0: success without effect
  };
  const std::vector<int> and_none = {EPERM, EACCES, ENOSYS, EINVAL, 0};
  // Every system call that does the work, on `fd` (-1 for any), with `arg1`.
  const auto each = [](const std::vector<long>& numbers, int fd, long arg1 = -1) {
    std::vector<RefusedCall> refused;
    refused.reserve(numbers.size());
    for (const long number : numbers) refused.push_back({number, fd, 0, arg1});
    return refused;
  };
  const Call calls[] = {
      // Matched on the probe's flags: a sanitizer runtime makes pipes of its
      // own, without flags, to test whether memory is readable.
      {"pipe2", each({SYS_pipe2}, -1, O_CLOEXEC), Path::kGrowth, and_none},
      {"fcntl(F_GETPIPE_SZ)", each(reframe_test::FcntlCalls(), -1, F_GETPIPE_SZ), Path::kGrowth,
       and_none},
      {"fcntl(F_SETPIPE_SZ)", each(reframe_test::FcntlCalls(), -1, F_SETPIPE_SZ), Path::kGrowth,
       and_none},
      {"fstatfs", each(reframe_test::FstatfsCalls(), -1), Path::kGrowth, and_none},
      {"preadv2",
       each({SYS_preadv2}, 0),
       Path::kNoWaitRead,
       {EPERM, EACCES, ENOSYS, EINVAL, EOPNOTSUPP, 0}},
      {"poll asking", each(reframe_test::PollCalls(), -1), Path::kReadyPoll, and_none},
      {"poll waiting", each(reframe_test::PollCalls(), -1), Path::kWaitingPoll, and_none},
      // A real failure, no refusal: a read error.
      {"preadv2 failing", each({SYS_preadv2}, 0), Path::kNoWaitRead, {EIO}},
  };
  for (const Call& call : calls) {
    for (const int error : call.errors) {
      SCOPED_TRACE(testing::Message()
                   << call.name << ": "
                   << (error == 0 ? "success without effect" : std::strerror(error)));
      Plumbing setup;
      for (RefusedCall refused : call.refused) {
        refused.error = error;
        setup.refused_calls.push_back(refused);
      }
      switch (call.path) {
        case Path::kGrowth:
          setup.feed_chunk = 100000;
          setup.feed_pause = std::chrono::microseconds(2000);
          break;
        case Path::kReadyPoll:
          setup.input = Input::kFifo;
          [[fallthrough]];
        case Path::kNoWaitRead:
          // Output is held, and readiness asked, only for a pipe written in
          // units, which a grown pipe is not.
          setup.pipe_growth = PipeGrowth::kRefused;
          break;
        case Path::kWaitingPoll:
          WaitOn(0, setup);
          WaitOn(1, setup);
          break;
      }
      setup.time_limit = std::chrono::seconds(20);
      const Outcome o = RunReframe(input, setup);
      EXPECT_FALSE(o.timed_out);
      if (error != EIO) {
        ExpectClean(o, input);
        continue;
      }
      EXPECT_EQ(o.exit_code, 1);
      EXPECT_EQ(o.err, "reframe: read error: Input/output error\n");
      const Bytes expected = ReferenceReframe(input).output;
      EXPECT_LT(o.out.size(), expected.size());
      EXPECT_TRUE(std::equal(o.out.begin(), o.out.end(), expected.begin()))
          << "the output is not a prefix of the reference";
    }
  }
}

// A write that takes no bytes and reports no error (a device that is full
// and says nothing) ends the run with a write error: never a loop that
// writes for ever.
TEST(RefusedCallTest, WriteOfNoBytesIsAWriteError) {
  // cppcheck-suppress knownConditionTrueFalse ; constant in each build, not in all
  if (!reframe_test::CanFilterCalls()) {
    CannotMakeHere("this build cannot make the system answer a call itself");
    return;
  }
  const Bytes input = RandomStream(28, 30, false);
  for (const bool nonblocking : {false, true}) {
    SCOPED_TRACE(nonblocking ? "stdout O_NONBLOCK" : "stdout blocking");
    Plumbing setup;
    setup.nonblocking_stdout = nonblocking;
    // writev(1, ...) returns 0 without reaching the kernel.
    setup.refused_calls = {{SYS_writev, 1, 0}};
    setup.time_limit = std::chrono::seconds(10);
    const Outcome o = RunReframe(input, setup);
    EXPECT_FALSE(o.timed_out) << "the program did not end";
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_EQ(o.err, "reframe: write error: No space left on device\n");
    EXPECT_TRUE(o.out.empty()) << o.out.size() << " bytes came through a refused write";
  }
}

// --- A stream past 4 GiB (label slow) -------------------------------------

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
      const std::size_t payload = i % 50 < 40   ? 65536
                                  : i % 50 < 47 ? 1
                                                : 1 + static_cast<std::size_t>((i * 7919) % 3000);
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
  Child child(setup);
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

// --- System calls, watched and failed with strace -------------------------

// The log reader decides whether output was held at a call that may wait, so
// it must read each call as strace wrote it: lines as strace 6 prints them,
// ppoll() as arm64's kernel shows a poll() (ppoll_time64() as a 32-bit one
// may), and strings that look like the end of a call.
TEST(StraceLogTest, CallsAreReadAsStraceWroteThem) {
  struct Case {
    const char* line;
    bool parsed;
    const char* name;
    int fd;
    long long result;
    const char* error;
    bool ready;  // a poll() that found the stream ready
    bool waits;  // a poll() with no time limit
    bool injected;
  };
  const Case cases[] = {
      {R"(read(0, "\1\0\0\0a) = 1"..., 65536) = 65536)", true, "read", 0, 65536, "", false, false,
       false},
      {R"(writev(1, [{iov_base="ab", iov_len=2}, {iov_base="(", iov_len=1}], 2) = 3)", true,
       "writev", 1, 3, "", false, false, false},
      {R"(preadv2(0, [{iov_base="", iov_len=65536}], 1, -1, RWF_NOWAIT) = -1 EOPNOTSUPP (Operation not supported))",
       true, "preadv2", 0, -1, "EOPNOTSUPP", false, false, false},
      {"poll([{fd=0, events=POLLIN}], 1, -1) = 1 ([{fd=0, revents=POLLIN}])", true, "poll", 0, 1,
       "", true, true, false},
      {"poll([{fd=0, events=POLLIN}], 1, 0) = 0 (Timeout)", true, "poll", 0, 0, "", false, false,
       false},
      {"poll([{fd=0, events=POLLIN}], 1, -1) = 1 ([{fd=0, revents=POLLNVAL}])", true, "poll", 0, 1,
       "", false, true, false},
      {"poll([{fd=0, events=POLLIN}], 1, 0) = -1 EINTR (Interrupted system call) (INJECTED)", true,
       "poll", 0, -1, "EINTR", false, false, true},
      {"ppoll([{fd=0, events=POLLIN}], 1, NULL, NULL, 8) = 1 ([{fd=0, revents=POLLIN|POLLHUP}])",
       true, "poll", 0, 1, "", true, true, false},
      {"ppoll([{fd=0, events=POLLIN}], 1, {tv_sec=0, tv_nsec=0}, NULL, 8) = 1 ([{fd=0, "
       "revents=POLLHUP}], left {tv_sec=0, tv_nsec=0})",
       true, "poll", 0, 1, "", true, false, false},
      {"ppoll([{fd=1, events=POLLOUT}], 1, {tv_sec=2, tv_nsec=500000000}, NULL, 8) = -1 EIO "
       "(Input/output error) (INJECTED)",
       true, "poll", 1, -1, "EIO", false, false, true},
      {"ppoll([{fd=0, events=POLLIN}], 1, {tv_sec=0, tv_nsec=0}, NULL, 8) = 1 (left {tv_sec=0, "
       "tv_nsec=0}) (INJECTED)",
       true, "poll", 0, 1, "", false, false, true},
      {"ppoll([{fd=0, events=POLLIN}], 1, NULL, [], 8) = 1 ([{fd=0, revents=POLLIN}])", true,
       "poll", 0, 1, "", true, true, false},
      {"ppoll_time64([{fd=0, events=POLLIN}], 1, {tv_sec=8589934592, tv_nsec=0}, NULL, 8) = 1 "
       "([{fd=0, revents=POLLIN|POLLHUP}], left {tv_sec=8589934591, tv_nsec=999998097})",
       true, "poll", 0, 1, "", true, false, false},
      {"close(1) = 0", true, "close", 1, 0, "", false, false, false},
      {"read(0,  <unfinished ...>", false, "", -1, 0, "", false, false, false},
      {"+++ exited with 0 +++", false, "", -1, 0, "", false, false, false},
      {"--- SIGPIPE {si_signo=SIGPIPE, si_code=SI_USER} ---", false, "", -1, 0, "", false, false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    SysCall call;
    ASSERT_EQ(reframe_test::ParseSysCall(c.line, call), c.parsed);
    if (!c.parsed) continue;
    EXPECT_EQ(call.name, c.name);
    EXPECT_EQ(call.fd, c.fd);
    EXPECT_EQ(call.result, c.result);
    EXPECT_EQ(call.error, c.error);
    EXPECT_EQ(call.PollReady(), c.ready);
    EXPECT_EQ(call.PollWaits(), c.waits);
    EXPECT_EQ(call.injected, c.injected);
  }
}

// Runs the filter under strace, which logs its calls on its streams and can
// fail chosen ones. strace counts every call of a kind the process makes, the
// dynamic loader's and a sanitizer runtime's among them, so a dry run first
// finds the number of the first call of each kind on standard input and
// output; each test checks in the log that its faults met those streams.
//
// Where strace cannot run, these tests skip and say why; with CI set in the
// environment they fail instead, so that a CI run cannot pass without them.
class TracedTest : public testing::Test {
 protected:
  void SetUp() override {
    if (kEmulated) GTEST_SKIP() << "strace would trace the emulator, not the program";
    const std::string missing = WhatStraceLacks();
    if (!missing.empty()) {
      if (std::getenv("CI") != nullptr)
        FAIL() << "CI is set, and these tests cannot run: " << missing;
      GTEST_SKIP() << missing;
    }
    char name[] = "/tmp/reframe_strace_XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    close(fd);
    log_path_ = name;
    DryRun(Input::kPipe);
  }
  void TearDown() override {
    if (!log_path_.empty()) unlink(log_path_.c_str());
  }

  // Runs the program on one record from `input` under strace, which numbers
  // the calls that faults are then injected at (FirstOn).
  void DryRun(Input input) {
    const Bytes one = RandomStream(20, 1, false);
    Plumbing setup = Traced({});
    setup.input = input;
    ExpectClean(RunReframe(one, setup), one);
    dry_run_ = Log();
    for (const std::pair<const char*, int>& stream :
         {std::pair{"read", 0}, std::pair{"writev", 1}, std::pair{"close", 1}}) {
      ASSERT_TRUE(
          std::any_of(dry_run_.begin(), dry_run_.end(),
                      [&](const SysCall& call) { return call.Is(stream.first, stream.second); }))
          << "the dry run made no " << stream.first << " on " << stream.second
          << "; strace's log is not understood";
    }
  }

  // Empty when strace is installed and may trace here; else what is missing.
  static std::string WhatStraceLacks() {
    // Fixed commands: is strace there, and can it trace?
    if (std::system("command -v strace >/dev/null 2>&1") != 0) {  // NOLINT(cert-env33-c)
      return "strace is not installed (Debian package strace)";
    }
    if (std::system("strace -o /dev/null true >/dev/null 2>&1") != 0) {  // NOLINT(cert-env33-c)
      return "strace cannot trace here (is ptrace forbidden?)";
    }
    return "";
  }

  // Runs the filter under strace with these injections. LeakSanitizer, where
  // it is built in, cannot work under a tracer.
  Plumbing Traced(const std::vector<std::string>& injections) const {
    Plumbing setup;
    setup.wrapper = {
        "strace", "-qq",
        "-o",     log_path_,
        "-e",     std::string("trace=read,preadv2,") + kPollCalls + ",writev,close," + kSleepCalls};
    for (const std::string& i : injections) {
      setup.wrapper.push_back("-e");
      setup.wrapper.push_back("inject=" + i);
    }
    setup.env = {"ASAN_OPTIONS=detect_leaks=0"};
    // A library preloaded into these tests, such as the one that routes
    // poll() through ppoll(), goes on to the filter.
    if (const char* preload = std::getenv("LD_PRELOAD")) {
      setup.env.push_back(std::string("LD_PRELOAD=") + preload);
    }
    return setup;
  }

  // The number of the first call of `name` on `fd` in the dry run, counted
  // from 1 among all calls of `name`; a kind the dry run never made on it
  // comes after all of that kind it made.
  int FirstOn(const std::string& name, int fd) const {
    int seen = 0;
    for (const SysCall& call : dry_run_) {
      if (call.name != name) continue;
      ++seen;
      if (call.fd == fd) return seen;
    }
    return seen + 1;
  }

  // The strace fault `fault` (such as "error=EIO" or "retval=1") for the
  // n-th call of `name` on `fd`, or from it on when `repeat` says "+" or "+2";
  // with `through` (counted as `n` is), up to that call only.
  std::string On(const std::string& name, int fd, int n, const std::string& fault,
                 const std::string& repeat = "", int through = 0) const {
    // strace numbers each kind apart, and the filter makes only one kind,
    // through glibc's poll(); were it to make two, the fault would miss its
    // call, and the test says so.
    const std::string calls = name == "poll" ? kPollCalls : name;
    const int first = FirstOn(name, fd);
    const std::string last = through > 0 ? ".." + std::to_string(first + through - 1) : "";
    return calls + ":" + fault + ":when=" + std::to_string(first + n - 1) + last + repeat;
  }

  // The calls that poll() and nanosleep() may make, for strace: poll() is
  // ppoll where the kernel has no poll call, and a 32-bit system has each
  // time call twice, the *_time64 one for a time that 32 bits cannot hold.
  // "?" lets strace pass over a call this system lacks.
  static constexpr char kPollCalls[] = "?poll,ppoll,?ppoll_time64";
  static constexpr char kSleepCalls[] = "?nanosleep,clock_nanosleep,?clock_nanosleep_time64";

  std::vector<SysCall> Log() const { return reframe_test::ReadStraceLog(log_path_); }

  // How many calls of `name` on `fd` in the last run's log failed with
  // `error` (any calls, when `error` is empty), and how many were injected.
  int Count(const std::string& name, int fd, const std::string& error = "",
            bool injected = false) const {
    int n = 0;
    for (const SysCall& call : Log()) {
      if (call.Is(name.c_str(), fd) && (error.empty() || call.error == error) &&
          (!injected || call.injected)) {
        ++n;
      }
    }
    return n;
  }

  std::string log_path_;
  std::vector<SysCall> dry_run_;
};

// Watched only: nothing is injected.
using SystemCallTest = TracedTest;

// The ways of answering pipe growth that a traced run takes: those a filter
// makes, as the program runs under strace as this process's user.
std::vector<PipeGrowth> TracedGrowths() {
  return reframe_test::StagedPipeGrowths(
             {PipeGrowth::kAllowed, PipeGrowth::kRefused, PipeGrowth::kNearLimit})
      .staged;
}

TEST_F(SystemCallTest, PipeTakesWholeMultiplesOfItsCapacity) {
  // A regular file is always ready, so output is held for the pipe until it
  // makes a whole unit: every write but the last, at the end of the input,
  // is a whole multiple of the pipe's capacity.
  // The default capacity, or what a user over the pipe-memory limit gets.
  const int capacity = reframe_test::AvailablePipeSize(64 << 10);
  const Bytes input = RandomStream(24, 300, false);
  // cppcheck-suppress knownConditionTrueFalse ; constant in each build, not in all
  if (!reframe_test::CanFilterCalls()) {
    CannotMakeHere(
        "only a pipe that was not grown is written in units, and this build cannot make the "
        "system refuse the growth");
    return;
  }
  Plumbing setup = Traced({});
  setup.input = Input::kFile;
  setup.stdout_pipe_size = capacity;
  setup.pipe_growth = PipeGrowth::kRefused;  // a grown pipe is not written in units
  ExpectClean(RunReframe(input, setup), input);
  std::vector<std::size_t> writes;
  for (const SysCall& call : Log()) {
    if (call.Is("writev", 1) && !call.Failed()) writes.push_back(call.Bytes());
  }
  ASSERT_GE(writes.size(), 3u);
  writes.pop_back();
  for (const std::size_t w : writes) {
    EXPECT_EQ(w % static_cast<std::size_t>(capacity), 0u) << "a write of " << w << " bytes";
  }
}

TEST_F(SystemCallTest, ShortWritesAreContinued) {
  // A non-blocking stdout pipe, read once it is full: the write that filled
  // it was cut short. (Writes of at most one page are never cut short, and a pipe's
  // capacity up to 256 KiB makes the filter write whole multiples of it; so
  // the pipe here is larger, and the filter writes whatever sizes it has.)
  const Bytes input = RandomStream(23, 300, false);
  const int capacity = reframe_test::AvailablePipeSize(1 << 20);
  if (capacity < reframe_test::kGrownPipeSize) {
    CannotMakeHere("needs a stdout pipe written like a file: " +
                   reframe_test::PipeSizeRefusal(reframe_test::kGrownPipeSize));
    return;
  }
  Plumbing setup = Traced({});
  setup.nonblocking_stdout = true;
  setup.stdout_pipe_size = capacity;
  setup.read_once_full = true;
  ExpectClean(RunReframe(input, setup), input);
  int short_writes = 0;
  for (const SysCall& call : Log()) {
    if (call.Is("writev", 1) && !call.Failed() && call.Bytes() < call.Asked()) ++short_writes;
  }
  EXPECT_GT(short_writes, 0) << "no write was cut short; the test did not test";
}

TEST_F(SystemCallTest, NonblockingStdinAndStdoutAreWaitedOn) {
  const Bytes input = RandomStream(13, 120, false);
  for (const PipeGrowth growth : TracedGrowths()) {
    SCOPED_TRACE(testing::Message() << "pipes" << Describe(growth));
    Plumbing setup = Traced({});
    setup.pipe_growth = growth;
    WaitOn(0, setup);
    WaitOn(1, setup);  // the output pipe fills up first
    ExpectClean(RunReframe(input, setup), input);
    EXPECT_GT(Count("read", 0, "EAGAIN"), 0) << "standard input never said it would block";
    EXPECT_GT(Count("writev", 1, "EAGAIN"), 0) << "standard output never said it would block";
    EXPECT_GT(Count("poll", 0), 0) << "standard input was never waited on";
    EXPECT_GT(Count("poll", 1), 0) << "standard output was never waited on";
    if (std::getenv("REFRAME_TEST_PPOLL") != nullptr) {
      const std::vector<SysCall> log = Log();
      EXPECT_EQ(std::count_if(
                    log.begin(), log.end(),
                    [](const SysCall& call) { return call.name == "poll" && !call.from_ppoll; }),
                0)
          << "poll() was not routed through ppoll()";
    }
    for (const std::string& held : reframe_test::HeldAtWaits(Log(), input)) {
      ADD_FAILURE() << "output held back at " << held;
    }
  }
}

// A grown output pipe is written like a file: everything before every read,
// and so no read asks first whether input waits; so is one that was as large
// already. A pipe that was not grown is written in units, which does ask.
TEST_F(SystemCallTest, GrownOutputPipeIsWrittenBeforeEveryRead) {
  const Bytes input = RandomStream(26, 40, false);
  const int stdin_capacity = reframe_test::AvailablePipeSize(1 << 20);
  if (static_cast<std::size_t>(stdin_capacity) < input.size()) {
    CannotMakeHere("the whole input must fit in the stdin pipe before the start: " +
                   reframe_test::PipeSizeRefusal(1 << 20));
    return;
  }
  for (const PipeGrowth growth : TracedGrowths()) {
    SCOPED_TRACE(testing::Message() << "pipes" << Describe(growth));
    Plumbing setup = Traced({});
    setup.stdin_pipe_size = stdin_capacity;
    setup.pipe_growth = growth;
    Child child(setup, input, true);
    ExpectClean(child.Finish(), input);
    const int probes = Count("preadv2", 0) + Count("poll", 0);
    if (growth != PipeGrowth::kAllowed) {
      EXPECT_GT(probes, 0) << "output to a pipe written in units was never held";
    } else {
      EXPECT_EQ(probes, 0) << "output to a grown pipe was held while input waited";
    }
  }
  // An output pipe that another program of the pipeline grew as far (a
  // second reframe reading it, say) is written like a file too, whether or
  // not this one may grow pipes.
  const std::string refusal = reframe_test::PipeSizeRefusal(reframe_test::kGrownPipeSize);
  if (!refusal.empty()) {
    CannotMakeHere("an output pipe grown beforehand could not be checked: " + refusal);
    return;
  }
  for (const PipeGrowth growth : TracedGrowths()) {
    SCOPED_TRACE(testing::Message() << "output pipe grown beforehand" << Describe(growth));
    Plumbing setup = Traced({});
    setup.stdin_pipe_size = stdin_capacity;
    setup.stdout_pipe_size = reframe_test::kGrownPipeSize;
    setup.pipe_growth = growth;
    Child child(setup, input, true);
    ExpectClean(child.Finish(), input);
    EXPECT_EQ(Count("preadv2", 0) + Count("poll", 0), 0)
        << "output to a pipe grown beforehand was held while input waited";
  }
}

// Faults injected into the filter's calls.
using FaultInjectionTest = TracedTest;

// An interrupted call is made again: reads and writes (every other one from
// the first on fails), and the poll() that waits until a non-blocking
// standard input or output is ready, which the system never restarts after
// a signal.
TEST_F(FaultInjectionTest, InterruptedCallsAreRetried) {
  const Bytes input = RandomStream(21, 120, true);
  struct Case {
    const char* name;
    const char* call;  // fails with EINTR on standard input or output
    int fd;
    const char* repeat;  // "+2": every other call from the first on
    // The last call that may fail, 0 for none. strace numbers the calls of a
    // kind on every descriptor: reads past those of standard input, such as a
    // coverage runtime's at the exit, are left alone.
    int through;
    bool nonblocking_stdin;   // fed in pieces with pauses, so it is waited on
    bool nonblocking_stdout;  // read once full, so it is waited on
  };
  // The input, read from a file in blocks of 256 KiB, takes 9 reads; six of
  // the first 11 reads of standard input are interrupted.
  const Case cases[] = {
      {"reads", "read", 0, "+2", 11, false, false},
      {"writes", "writev", 1, "+2", 0, false, false},
      {"poll waiting for input", "poll", 0, "", 0, true, false},
      {"poll waiting for output", "poll", 1, "", 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plumbing setup = Traced({On(c.call, c.fd, 1, "error=EINTR", c.repeat, c.through)});
    setup.input = Input::kFile;
    if (c.nonblocking_stdin) WaitOn(0, setup);
    if (c.nonblocking_stdout) WaitOn(1, setup);
    ExpectClean(RunReframe(input, setup), input);
    const std::vector<SysCall> log = Log();
    int interrupted = 0;
    for (const SysCall& call : log) {
      if (!call.injected) continue;
      EXPECT_TRUE(call.Is(c.call, c.fd)) << "the fault met " << call.name << " on " << call.fd;
      if (call.name == "poll") {
        EXPECT_TRUE(call.PollWaits()) << "the fault met a poll that does not wait";
      }
      ++interrupted;
    }
    EXPECT_GE(interrupted, c.repeat[0] != '\0' ? 2 : 1) << "too few calls were interrupted";
    if (c.through > 0) {
      EXPECT_EQ(interrupted, (c.through + 1) / 2) << "not every call in the range was interrupted";
    }
  }
}

// A wait that comes back at once with nothing ready, as a sandbox or an
// interposed library may answer poll(), is taken as a refusal: a pause of a
// millisecond, then the read or write again, with the output byte-exact. Not
// paused, the program would spin through read, poll, read for as long as
// the stream stays unready. A signal that cuts the pause short ends it, not
// the run.
TEST_F(FaultInjectionTest, WaitAnsweredAtOncePauses) {
  const Bytes input = RandomStream(22, 120, true);
  for (const int fd : {0, 1}) {
    for (const bool interrupted : {false, true}) {
      SCOPED_TRACE(testing::Message()
                   << (fd == 0 ? "poll waiting for input" : "poll waiting for output")
                   << (interrupted ? ", the pause interrupted" : ""));
      std::vector<std::string> faults = {On("poll", fd, 1, "retval=0")};
      if (interrupted) faults.push_back(On(kSleepCalls, -1, 1, "error=EINTR"));
      Plumbing setup = Traced(faults);
      WaitOn(fd, setup);
      ExpectClean(RunReframe(input, setup), input);
      const std::vector<SysCall> log = Log();
      const auto fault =
          std::find_if(log.begin(), log.end(), [](const SysCall& call) { return call.injected; });
      ASSERT_NE(fault, log.end()) << "the fault was never injected";
      EXPECT_TRUE(fault->Is("poll", fd)) << "the fault met " << fault->name << " on " << fault->fd;
      EXPECT_TRUE(fault->PollWaits()) << "the fault met a poll that does not wait";
      ASSERT_NE(fault + 1, log.end()) << "nothing followed the wait";
      EXPECT_NE((fault + 1)->name.find("nanosleep"), std::string::npos)
          << "the wait answered at once was followed by " << (fault + 1)->name << ", not a pause";
      EXPECT_EQ((fault + 1)->injected, interrupted) << "the pause's fault did not meet it";
    }
  }
}

// A poll() that waits for a non-blocking standard input or output and fails
// (other than by EINTR) ends the run with that error, after every complete
// record read before it is written: never a loop that polls for ever, and
// never a run that goes on as if it had waited.
TEST_F(FaultInjectionTest, FailedWaitEndsTheRun) {
  const Bytes input = RandomStream(21, 120, true);
  struct Case {
    const char* name;
    int fd;  // the poll() on this descriptor fails with ENOMEM
    const char* err;
  };
  const Case cases[] = {
      {"poll waiting for input", 0, "reframe: read error: Cannot allocate memory\n"},
      {"poll waiting for output", 1, "reframe: write error: Cannot allocate memory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plumbing setup = Traced({On("poll", c.fd, 1, "error=ENOMEM")});
    WaitOn(c.fd, setup);
    const Outcome o = RunReframe(input, setup);
    EXPECT_FALSE(o.timed_out);
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_EQ(o.err, c.err);
    const std::vector<SysCall> log = Log();
    const auto fault =
        std::find_if(log.begin(), log.end(), [](const SysCall& call) { return call.injected; });
    ASSERT_NE(fault, log.end()) << "the fault was never injected";
    EXPECT_TRUE(fault->Is("poll", c.fd)) << "the fault met " << fault->name << " on " << fault->fd;
    EXPECT_TRUE(fault->PollWaits()) << "the fault met a poll that does not wait";
    const auto at = static_cast<std::size_t>(fault - log.begin());
    const Bytes expected =
        ReferenceReframe(input.data(), reframe_test::DeliveredBefore(log, at)).output;
    if (c.fd == 0) {
      // Everything read before the failed wait is written, nothing after.
      EXPECT_TRUE(o.out == expected) << o.out.size() << " of " << expected.size() << " bytes";
      EXPECT_EQ(reframe_test::DeliveredBefore(log, log.size()),
                reframe_test::DeliveredBefore(log, at))
          << "read on after the failed wait";
    } else {
      // A write error leaves how much of the batch went out unknown: what
      // came out is the start of the output, and nothing more was written.
      EXPECT_LE(o.out.size(), expected.size());
      EXPECT_TRUE(std::equal(o.out.begin(), o.out.end(), expected.begin()))
          << "the output is not a prefix of the reference";
      EXPECT_EQ(reframe_test::WrittenBefore(log, log.size()), reframe_test::WrittenBefore(log, at))
          << "wrote on after the failed wait";
    }
  }
}

TEST_F(FaultInjectionTest, ReadErrorAfterDataKeepsEarlierRecords) {
  const Bytes input = RandomStream(22, 200, false);
  // The third read of standard input fails.
  Plumbing setup = Traced({On("read", 0, 3, "error=EIO")});
  setup.input = Input::kFile;
  const Outcome o = RunReframe(input, setup);
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.err, "reframe: read error: Input/output error\n");
  const std::vector<SysCall> log = Log();
  const auto fault =
      std::find_if(log.begin(), log.end(), [](const SysCall& c) { return c.injected; });
  ASSERT_NE(fault, log.end());
  ASSERT_TRUE(fault->Is("read", 0));
  // What the successful reads of standard input delivered before the fault.
  const std::size_t delivered =
      reframe_test::DeliveredBefore(log, static_cast<std::size_t>(fault - log.begin()));
  ASSERT_GT(delivered, 0u);
  ASSERT_LT(delivered, input.size());
  EXPECT_TRUE(o.out == ReferenceReframe(input.data(), delivered).output);
  EXPECT_FALSE(o.out.empty());
}

// A failure that the system reports only when standard output is closed
// (a network file system, a quota) is a write error too; an interrupted
// close is not: the descriptor is gone, and the bytes were written. After a
// read or write error, a failing close changes nothing: that error is
// reported, the first failure of the run.
TEST_F(FaultInjectionTest, ClosingStandardOutput) {
  const Bytes input = RandomStream(25, 40, false);
  // From a file, every read is a read(), whatever the output pipe.
  DryRun(Input::kFile);
  struct Case {
    const char* name;
    std::vector<std::string> faults;
    bool read_error;  // the second read of standard input fails with EIO
    int exit_code;
    const char* err;
    bool write_error = false;  // the first write fails: nothing comes out
  };
  const std::string read_fails = On("read", 0, 2, "error=EIO");
  const Case cases[] = {
      {"close fails with EIO",
       {On("close", 1, 1, "error=EIO")},
       false,
       1,
       "reframe: write error: Input/output error\n"},
      {"close fails with EDQUOT",
       {On("close", 1, 1, "error=EDQUOT")},
       false,
       1,
       "reframe: write error: Disk quota exceeded\n"},
      {"close interrupted", {On("close", 1, 1, "error=EINTR")}, false, 0, ""},
      {"a read fails, then close fails with EDQUOT",
       {read_fails, On("close", 1, 1, "error=EDQUOT")},
       true,
       1,
       "reframe: read error: Input/output error\n"},
      {"a write fails with ENOSPC, then close fails with EIO",
       {On("writev", 1, 1, "error=ENOSPC"), On("close", 1, 1, "error=EIO")},
       false,
       1,
       "reframe: write error: No space left on device\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plumbing setup = Traced(c.faults);
    setup.input = Input::kFile;
    const Outcome o = RunReframe(input, setup);
    EXPECT_FALSE(o.timed_out);
    EXPECT_EQ(o.exit_code, c.exit_code);
    EXPECT_EQ(o.err, c.err);
    const std::vector<SysCall> log = Log();
    const auto failed_read = std::find_if(log.begin(), log.end(), [](const SysCall& call) {
      return call.injected && call.Is("read", 0);
    });
    ASSERT_EQ(failed_read != log.end(), c.read_error) << "the read fault did not meet its read";
    const std::size_t delivered =
        c.read_error ? reframe_test::DeliveredBefore(
                           log, static_cast<std::size_t>(failed_read - log.begin()))
                     : input.size();
    if (c.write_error) {
      EXPECT_EQ(Count("writev", 1, "", true), 1) << "the fault did not meet the first write";
      EXPECT_TRUE(o.out.empty()) << o.out.size() << " bytes out after a failed first write";
    } else {
      EXPECT_TRUE(o.out == ReferenceReframe(input.data(), delivered).output)
          << "not every record read was written first";
    }
    EXPECT_EQ(Count("close", 1, "", true), 1) << "the fault did not meet close(1)";
  }
}

// Whether more input is ready is asked without waiting: preadv2(RWF_NOWAIT)
// on a pipe or socket, and poll() then read() where the flag is missing, as
// for a named FIFO on Linux. Faults meet those calls while output is held
// back for the pipe on standard output (the input, all of it in the stdin
// pipe before the start, is always ready). Whatever the fault, nothing is
// held at a call that may wait, the output is byte-exact, and a real read
// error ends the run after every complete record before it is written.
TEST_F(FaultInjectionTest, ReadinessProbeFaults) {
  // cppcheck-suppress knownConditionTrueFalse ; constant in each build, not in all
  if (!reframe_test::CanFilterCalls()) {
    CannotMakeHere(
        "readiness is asked only for a pipe that was not grown, and this build cannot make the "
        "system refuse the growth");
    return;
  }
  const Bytes input = RandomStream(26, 40, false);
  ASSERT_GT(input.size(), std::size_t{3} << 16) << "the stream should span several pipe units";
  const int stdin_capacity = reframe_test::AvailablePipeSize(1 << 20);
  if (static_cast<std::size_t>(stdin_capacity) < input.size()) {
    CannotMakeHere("the whole input must fit in the stdin pipe before the start: " +
                   reframe_test::PipeSizeRefusal(1 << 20));
    return;
  }
  struct Case {
    const char* name;
    Input input;
    const char* call;  // the call that fails, "" for none
    int nth;           // which of its calls on standard input
    const char* fault;
    bool polls;       // the fallback to poll() is expected
    bool read_error;  // the run ends with the read error EIO
  };
  const Case cases[] = {
      {"named FIFO, no fault: the flag is missing", Input::kFifo, "", 0, "", true, false},
      {"preadv2 says the flag is unsupported", Input::kPipe, "preadv2", 1, "error=EOPNOTSUPP", true,
       false},
      {"preadv2 interrupted", Input::kPipe, "preadv2", 2, "error=EINTR", false, false},
      {"preadv2 fails", Input::kPipe, "preadv2", 2, "error=EIO", false, true},
      {"poll interrupted", Input::kFifo, "poll", 2, "error=EINTR", true, false},
      {"poll fails, which tells nothing", Input::kFifo, "poll", 2, "error=EIO", true, false},
      {"poll unsupported, which tells nothing", Input::kFifo, "poll", 2, "error=EOPNOTSUPP", true,
       false},
      {"poll ready with no event", Input::kFifo, "poll", 2, "retval=1", true, false},
      {"read after a ready poll would block", Input::kFifo, "read", 2, "error=EAGAIN", true, false},
      {"read after a ready poll interrupted", Input::kFifo, "read", 2, "error=EINTR", true, false},
      {"read after a ready poll fails", Input::kFifo, "read", 2, "error=EIO", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool inject = c.call[0] != '\0';
    Plumbing setup = inject ? Traced({On(c.call, 0, c.nth, c.fault)}) : Traced({});
    setup.input = c.input;
    setup.stdin_pipe_size = stdin_capacity;
    // Output is held, and readiness asked, only for a pipe written in units,
    // which a grown pipe is not.
    setup.pipe_growth = PipeGrowth::kRefused;
    Child child(setup, input, true);
    const Outcome o = child.Finish();
    EXPECT_FALSE(o.timed_out);
    const std::vector<SysCall> log = Log();
    const auto fault =
        std::find_if(log.begin(), log.end(), [](const SysCall& call) { return call.injected; });
    std::size_t delivered = input.size();
    if (inject) {
      ASSERT_NE(fault, log.end()) << "the fault was never injected";
      EXPECT_TRUE(fault->Is(c.call, 0)) << "the fault met " << fault->name << " on " << fault->fd;
      const auto at = static_cast<std::size_t>(fault - log.begin());
      delivered = reframe_test::DeliveredBefore(log, at);
      const std::size_t complete = ReferenceReframe(input.data(), delivered).output.size();
      EXPECT_LT(reframe_test::WrittenBefore(log, at), complete)
          << "no output was held when the fault came; the case did not test";
      if (c.call == std::string("read")) {
        ASSERT_GT(at, 0u);
        EXPECT_TRUE(log[at - 1].PollReady()) << "the failed read did not follow a ready poll";
      }
      // An interrupted call is made again: the probe at once, the read after
      // a ready poll as the read that may wait, once what is held is out.
      if (c.fault == std::string("error=EINTR")) {
        const auto next = std::find_if(log.begin() + static_cast<std::ptrdiff_t>(at) + 1, log.end(),
                                       [](const SysCall& call) { return call.fd == 0; });
        EXPECT_EQ(next == log.end() ? "nothing" : next->name, c.call)
            << "the next call on standard input is not the interrupted call made again";
      }
    }
    // The no-wait read is tried once; where it is missing, poll() tells from
    // then on.
    EXPECT_EQ(Count("preadv2", 0, "EOPNOTSUPP"), c.polls ? 1 : 0)
        << (c.input == Input::kFifo ? "this kernel reads a FIFO with RWF_NOWAIT" : "");
    EXPECT_EQ(Count("poll", 0) > 0, c.polls) << "the fallback to poll() was not as expected";
    for (const std::string& held : reframe_test::HeldAtWaits(log, input)) {
      ADD_FAILURE() << "output held back at " << held;
    }
    if (c.read_error) {
      EXPECT_EQ(o.exit_code, 1);
      EXPECT_EQ(o.err, "reframe: read error: Input/output error\n");
      ASSERT_LT(delivered, input.size());
      EXPECT_TRUE(o.out == ReferenceReframe(input.data(), delivered).output)
          << o.out.size() << " bytes written";
    } else {
      ExpectClean(o, input);
    }
  }
}

}  // namespace
