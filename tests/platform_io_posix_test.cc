// SPDX-License-Identifier: MIT
// The POSIX layer's question "is input ready?", asked of standard input in
// this process: each kind of stream is put on descriptor 0 in turn.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "reframe/platform_io.h"
#include "reframe/stream.h"

namespace reframe {
namespace {

// What a ReadReady call must answer.
enum class Answer { kData, kEnd, kWouldWait };

const char* Describe(Answer answer) {
  switch (answer) {
    case Answer::kData:
      return "data";
    case Answer::kEnd:
      return "the end of input";
    case Answer::kWouldWait:
      return "would wait";
  }
  return "?";
}

// Puts streams on descriptor 0 and gives it back afterwards.
class ReadReadyTest : public testing::Test {
 protected:
  void SetUp() override {
    // A probe that waits would wait here for ever: SIGALRM's default action
    // ends the test binary instead, after the case it was running.
    alarm(60);
    saved_ = dup(STDIN_FILENO);
    ASSERT_GE(saved_, 0) << std::strerror(errno);
    char dir[] = "/tmp/reframe_io_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr) << std::strerror(errno);
    dir_ = dir;
  }
  void TearDown() override {
    alarm(0);
    for (int fd : producers_) close(fd);
    if (saved_ >= 0) {
      EXPECT_EQ(dup2(saved_, STDIN_FILENO), STDIN_FILENO);
      close(saved_);
    }
    unlink((dir_ + "/fifo").c_str());
    rmdir(dir_.c_str());
  }

  // Makes `fd` standard input; the test's copy is closed.
  static void BecomeStdin(int fd) {
    ASSERT_EQ(dup2(fd, STDIN_FILENO), STDIN_FILENO) << std::strerror(errno);
    ASSERT_EQ(close(fd), 0);
  }

  // Standard input becomes the reading end of a stream of `kind`; `producer`
  // the writing end, which the test closes at the end.
  void Stream(const std::string& kind, bool nonblocking, int& producer) {
    int reader = -1;
    int writer = -1;
    if (kind == "pipe") {
      int p[2];
      ASSERT_EQ(pipe(p), 0) << std::strerror(errno);
      reader = p[0];
      writer = p[1];
    } else if (kind == "FIFO") {
      const std::string path = dir_ + "/fifo";
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
      reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
      writer = open(path.c_str(), O_WRONLY);
      ASSERT_EQ(unlink(path.c_str()), 0) << std::strerror(errno);
      ASSERT_TRUE(reader >= 0 && writer >= 0) << std::strerror(errno);
      ASSERT_EQ(fcntl(reader, F_SETFL, 0), 0) << std::strerror(errno);
    } else if (kind == "socket") {
      int s[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0) << std::strerror(errno);
      reader = s[0];
      writer = s[1];
    } else {
      ASSERT_EQ(kind, "terminal");
      writer = posix_openpt(O_RDWR | O_NOCTTY);
      char name[128];
      ASSERT_TRUE(writer >= 0 && grantpt(writer) == 0 && unlockpt(writer) == 0 &&
                  ptsname_r(writer, name, sizeof name) == 0)
          << std::strerror(errno);
      reader = open(name, O_RDWR | O_NOCTTY);
      ASSERT_GE(reader, 0) << std::strerror(errno);
      termios mode{};
      ASSERT_EQ(tcgetattr(reader, &mode), 0) << std::strerror(errno);
      cfmakeraw(&mode);
      ASSERT_EQ(tcsetattr(reader, TCSANOW, &mode), 0) << std::strerror(errno);
    }
    producers_.push_back(writer);
    if (nonblocking) {
      ASSERT_EQ(fcntl(reader, F_SETFL, O_NONBLOCK), 0) << std::strerror(errno);
    }
    ASSERT_NO_FATAL_FAILURE(BecomeStdin(reader));
    producer = writer;
  }

  int saved_ = -1;
  std::string dir_;
  std::vector<int> producers_;
};

// Each kind of stream, empty, holding data, and with its producer gone: a
// read that would wait is never made, and what is there is read.
TEST_F(ReadReadyTest, EachStreamAnswersWithoutWaiting) {
  struct Case {
    const char* kind;
    bool nonblocking;
  };
  const Case cases[] = {{"pipe", false}, {"pipe", true},    {"FIFO", false},
                        {"FIFO", true},  {"socket", false}, {"terminal", false}};
  const std::uint8_t bytes[] = {0xA1, 0x01, 0x1A, 0x00, 0x00, 0x42, 0x0D, 0x0A};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.kind << (c.nonblocking ? ", O_NONBLOCK" : ""));
    int producer = -1;
    ASSERT_NO_FATAL_FAILURE(Stream(c.kind, c.nonblocking, producer));
    StdinSource source;
    std::uint8_t buffer[64] = {};
    const auto expect = [&](Answer answer, std::size_t size) {
      const ReadResult r = source.ReadReady(buffer, sizeof buffer);
      const Answer got = r.would_wait  ? Answer::kWouldWait
                         : r.bytes > 0 ? Answer::kData
                                       : Answer::kEnd;
      EXPECT_EQ(r.error, 0) << std::strerror(r.error);
      EXPECT_EQ(got, answer) << Describe(got) << ", not " << Describe(answer);
      EXPECT_EQ(r.bytes, size);
    };
    expect(Answer::kWouldWait, 0);
    ASSERT_EQ(write(producer, bytes, sizeof bytes), static_cast<ssize_t>(sizeof bytes));
    expect(Answer::kData, sizeof bytes);
    EXPECT_EQ(std::memcmp(buffer, bytes, sizeof bytes), 0);
    expect(Answer::kWouldWait, 0);
    if (std::string(c.kind) != "terminal") {
      // A terminal's hang-up is an error or an end, as the system has it.
      ASSERT_EQ(close(producer), 0);
      producers_.pop_back();
      // The end, or "would wait" where the no-wait read answers 0 (which a
      // sandbox may also answer without reading): then the plain read that
      // follows finds the end at once.
      const ReadResult r = source.ReadReady(buffer, sizeof buffer);
      EXPECT_EQ(r.error, 0) << std::strerror(r.error);
      EXPECT_EQ(r.bytes, 0u);
      if (r.would_wait) {
        const ReadResult end = source.Read(buffer, sizeof buffer);
        EXPECT_EQ(end.bytes, 0u);
        EXPECT_EQ(end.error, 0) << std::strerror(end.error);
        EXPECT_FALSE(end.would_wait);
      }
    }
  }
}

// A descriptor that poll() calls invalid (POLLNVAL) is not ready; the read
// that follows in earnest reports the error.
TEST_F(ReadReadyTest, InvalidDescriptorIsNotReady) {
  ASSERT_EQ(close(STDIN_FILENO), 0);
  StdinSource source;
  std::uint8_t buffer[16] = {};
  const ReadResult ready = source.ReadReady(buffer, sizeof buffer);
  EXPECT_TRUE(ready.would_wait);
  EXPECT_EQ(ready.error, 0) << std::strerror(ready.error);
  const ReadResult read = source.Read(buffer, sizeof buffer);
  EXPECT_EQ(read.error, EBADF) << std::strerror(read.error);
}

}  // namespace
}  // namespace reframe
