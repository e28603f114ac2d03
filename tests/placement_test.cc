// SPDX-License-Identifier: MIT
// From a file into a file, the system's copies into the program's buffers
// and out of them are placed so that few land 1 to 63 bytes past their
// source modulo a page, where some processors copy several times slower:
// reads and staged output never, and payloads written straight from the
// input keep the input's placement, of which only a small share drifts
// into that band. The program runs with
// placement_shim preloaded, which tallies every copy's distance.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <ios>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/records.h"
#include "tests/reference.h"

namespace reframe_test {
namespace {

// Bytes copied at each distance, destination minus source modulo a page.
using Tally = std::map<std::size_t, std::uint64_t>;
struct Tallies {
  Tally reads;
  Tally writes;
};

std::uint64_t Total(const Tally& tally) {
  std::uint64_t bytes = 0;
  for (const auto& [distance, n] : tally) bytes += n;
  return bytes;
}

// The bytes copied with their destination 1 to 63 bytes past their source.
std::uint64_t InBand(const Tally& tally) {
  std::uint64_t bytes = 0;
  for (const auto& [distance, n] : tally) bytes += distance >= 1 && distance <= 63 ? n : 0;
  return bytes;
}

// All bytes at one distance, or nullopt.
std::optional<std::size_t> OnlyDistance(const Tally& tally) {
  if (tally.size() != 1) return std::nullopt;
  return tally.begin()->first;
}

Bytes ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteWhole(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

// About `bytes` of records with payloads of `lo` to `hi` bytes.
Bytes RecordsOfSizes(std::size_t lo, std::size_t hi, std::size_t bytes, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<std::size_t> size(lo, hi);
  Bytes stream;
  stream.reserve(bytes + hi + 8);
  while (stream.size() < bytes) AppendRecord(stream, size(rng), rng);
  return stream;
}

class PlacementTest : public testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/reframe_placement_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    for (const char* name : {"/in", "/out", "/tally"})
      static_cast<void>(unlink((dir_ + name).c_str()));
    static_cast<void>(rmdir(dir_.c_str()));
  }

  // Runs the program from the file `in`, read from `in_at` on, into the file
  // `out`, which holds `out_at` bytes already and is written from there on,
  // by position or (with `append`) as a file opened to append; with
  // `append` the input is opened to append too, and still read at its
  // offset. Returns what the shim counted; the program must end well
  // within its time limit.
  Tallies Run(std::size_t in_at, std::size_t out_at, bool append) {
    const std::string in = dir_ + "/in";
    const std::string out = dir_ + "/out";
    const std::string tally = dir_ + "/tally";
    const int in_fd = open(in.c_str(), O_RDONLY | O_CLOEXEC | (append ? O_APPEND : 0));
    const int out_fd = open(out.c_str(), O_WRONLY | O_CLOEXEC | (append ? O_APPEND : 0));
    if (in_fd < 0 || out_fd < 0 ||
        lseek(in_fd, static_cast<off_t>(in_at), SEEK_SET) != static_cast<off_t>(in_at) ||
        lseek(out_fd, append ? 0 : static_cast<off_t>(out_at), SEEK_SET) < 0) {
      ADD_FAILURE() << "setting up the files: " << std::strerror(errno);
      return {};
    }
    const std::string preload = std::string("LD_PRELOAD=") + REFRAME_PLACEMENT_SHIM;
    const std::string report = "REFRAME_TEST_PLACEMENT=" + tally;
    const pid_t pid = fork();
    if (pid == 0) {
      if (dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0) _exit(126);
      char* const argv[] = {const_cast<char*>(REFRAME_EXE), nullptr};
      char* const envp[] = {const_cast<char*>(preload.c_str()), const_cast<char*>(report.c_str()),
                            nullptr};
      execve(REFRAME_EXE, argv, envp);
      _exit(127);
    }
    close(in_fd);
    close(out_fd);
    EXPECT_GT(pid, 0);
    int status = 0;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pid_t done = 0;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (done == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "the program did not end within 60 s";
      return {};
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    Tallies t;
    std::ifstream report_in(tally);
    std::string what;
    std::size_t distance = 0;
    std::uint64_t bytes = 0;
    while (report_in >> what >> distance >> bytes)
      (what == "read" ? t.reads : t.writes)[distance] += bytes;
    return t;
  }

  std::string dir_;
};

TEST_F(PlacementTest, FileToFileCopiesAreNotPlacedJustPastTheirSource) {
  struct Workload {
    const char* name;
    std::size_t lo, hi;
  };
  // Payloads under 512 bytes are all staged; larger ones go out from the
  // input buffer, after an 8-byte staged prefix.
  const Workload workloads[] = {
      {"1 B", 1, 1}, {"1-64 B", 1, 64}, {"1000-1500 B", 1000, 1500}, {"64 KiB", 65536, 65536}};
  struct Start {
    std::size_t in_at;   // the input is read from here
    std::size_t out_at;  // the output file already holds this much
    bool append;
  };
  // 4075 bytes into the input, a read placed at the buffer's first byte
  // would land 21 bytes past its source; 21 bytes into the output, a staged
  // write from the stage's first byte would go 21 bytes past its source.
  const Start starts[] = {{0, 0, false}, {4075, 0, false}, {0, 21, false}, {4075, 21, true}};
  for (const Workload& w : workloads) {
    const Bytes records = RecordsOfSizes(w.lo, w.hi, std::size_t{8} << 20, 36);
    const Bytes expected = ReferenceReframe(records).output;
    for (const Start& s : starts) {
      SCOPED_TRACE(testing::Message() << w.name << ", input from " << s.in_at << ", output after "
                                      << s.out_at << (s.append ? " (appended)" : ""));
      const Bytes junk_in(s.in_at, 0x5A);
      const Bytes junk_out(s.out_at, 0xA5);
      WriteWhole(dir_ + "/in", Concat({junk_in, records}));
      WriteWhole(dir_ + "/out", junk_out);
      const Tallies t = Run(s.in_at, s.out_at, s.append);
      const Bytes out = ReadWhole(dir_ + "/out");
      ASSERT_EQ(out.size(), s.out_at + expected.size());
      EXPECT_TRUE(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(s.out_at)) ==
                  junk_out);
      EXPECT_TRUE(Bytes(out.begin() + static_cast<std::ptrdiff_t>(s.out_at), out.end()) ==
                  expected);
      // Every copy was seen, or the shares below would prove nothing.
      EXPECT_EQ(Total(t.reads), records.size());
      EXPECT_EQ(Total(t.writes), expected.size());
      // Reads land half a page from their source, staged output at its own
      // offset; the program's buffers start on a page.
      EXPECT_EQ(OnlyDistance(t.reads), std::optional<std::size_t>(2048));
      if (w.hi < 512) {
        EXPECT_EQ(OnlyDistance(t.writes), std::optional<std::size_t>(0));
      }
      const double share = static_cast<double>(InBand(t.reads) + InBand(t.writes)) /
                           static_cast<double>(Total(t.reads) + Total(t.writes));
      EXPECT_LE(share, 0.02);
      std::printf(
          "%s, input from %zu, output after %zu%s: %.2f%% of the bytes copied in the band\n",
          w.name, s.in_at, s.out_at, s.append ? " (appended)" : "", 100 * share);
    }
  }
}

}  // namespace
}  // namespace reframe_test
