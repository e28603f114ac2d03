// SPDX-License-Identifier: MIT
// A failure at every call: each stream of a small table runs through the
// filter once as it is, then once with a failure at each read and at each
// write that run made, in every shape of the table (short reads, sink units,
// input ready never, always or alternately) and with every copier this
// machine runs, at the shipped limits and at limits of a few kilobytes.
// Every run is checked whole (see CheckRun): every complete record before a
// read error is out, bytes delivered with an error count as input, nothing is
// written or read after a write error, the status, error and record count,
// and the output always a prefix of the reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "reframe/filter_core.h"
#include "reframe/run_copy.h"
#include "tests/records.h"
#include "tests/reference.h"
#include "tests/run_copiers.h"
#include "tests/scripted_stream.h"

namespace reframe_test {
namespace {

using reframe::CoreLimits;

struct NamedStream {
  std::string name;
  Bytes bytes;
};

// The streams, each within the limits' largest record.
std::vector<NamedStream> Streams(const CoreLimits& limits) {
  const std::size_t largest = limits.max_record - kInputOverhead;
  const bool shipped = IsShipped(limits);
  std::mt19937_64 rng(24);
  std::vector<NamedStream> streams;
  {
    // Sizes around the copy paths' edges and the largest, mixed, cut short.
    NamedStream s{"mixed sizes, last record cut", {}};
    for (const std::size_t size :
         {std::size_t{1}, std::size_t{9}, std::size_t{64}, largest, std::size_t{511},
          std::size_t{512}, std::size_t{17}, largest, std::size_t{2}, std::size_t{600}}) {
      AppendRecord(s.bytes, std::min(size, largest), rng);
    }
    Bytes last;
    AppendRecord(last, largest, rng);
    s.bytes.insert(s.bytes.end(), last.begin(), last.begin() + 300);
    streams.push_back(std::move(s));
  }
  {
    // Runs of equal short payloads, which the run copiers take.
    NamedStream s{"runs of 1 to 9 bytes", {}};
    for (std::size_t size = 1; size <= 9; ++size) {
      for (int i = 0; i < 24; ++i) AppendRecord(s.bytes, size, rng);
    }
    streams.push_back(std::move(s));
  }
  {
    // More than a stage of small records, in reads that fill it.
    NamedStream s{"many 20-byte payloads", {}};
    const std::size_t total = shipped ? std::size_t{600} << 10 : 3 * limits.stage_size + 100;
    while (s.bytes.size() < total) AppendRecord(s.bytes, 20, rng);
    streams.push_back(std::move(s));
  }
  {
    // The largest records, the last cut inside its payload; payloads of
    // kCopyLimit bytes, which fill the piece table fastest.
    NamedStream s{"largest payloads, then references of 512 bytes, last cut", {}};
    for (int i = 0; i < 3; ++i) AppendRecord(s.bytes, largest, rng);
    for (int i = 0; i < (shipped ? 2 : 20); ++i) AppendRecord(s.bytes, 512, rng);
    Bytes last;
    AppendRecord(last, largest, rng);
    s.bytes.insert(s.bytes.end(), last.begin(), last.begin() + static_cast<long>(largest / 2));
    streams.push_back(std::move(s));
  }
  {
    NamedStream s{"one record and a one-byte tail", {}};
    AppendRecord(s.bytes, 100, rng);
    s.bytes.push_back(0x42);
    streams.push_back(std::move(s));
  }
  return streams;
}

struct Shape {
  std::size_t max_read;
  std::size_t unit;
  Ready ready;
};

// Short reads, sink units from none to above the stage, input ready never,
// always or alternately. Reads of a few bytes only where the streams are a
// few kilobytes long.
std::vector<Shape> Shapes(const CoreLimits& limits) {
  const std::size_t stage = limits.stage_size;
  if (IsShipped(limits)) {
    return {{SIZE_MAX, 0, Ready::kNever},      {65536, 0, Ready::kAlways},
            {SIZE_MAX, 4096, Ready::kAlways},  {100000, 65536, Ready::kAlternately},
            {SIZE_MAX, stage, Ready::kAlways}, {SIZE_MAX, std::size_t{1} << 20, Ready::kAlways}};
  }
  return {{SIZE_MAX, 0, Ready::kNever},         {7, 0, Ready::kAlways},
          {SIZE_MAX, 100, Ready::kAlways},      {300, 100, Ready::kAlternately},
          {SIZE_MAX, stage, Ready::kAlways},    {1000, stage / 2 + 1, Ready::kAlways},
          {SIZE_MAX, stage + 1, Ready::kAlways}};
}

class EveryCallTest : public testing::TestWithParam<CoreLimits> {};

// Guards: a read error or a write error at any call of a run leaves the
// output, status, error and record count that the contract promises.
TEST_P(EveryCallTest, FailureAtEveryReadAndEveryWrite) {
  const CoreLimits& limits = GetParam();
  const std::vector<NamedStream> streams = Streams(limits);
  std::uint64_t runs = 0;
  for (const reframe::RunCopier copier : RunnableCopiers()) {
    Runner runner(limits, copier);
    for (const NamedStream& stream : streams) {
      runner.SetStream(stream.bytes);
      for (const Shape& shape : Shapes(limits)) {
        Script script;
        script.max_read = shape.max_read;
        script.unit = shape.unit;
        script.ready = shape.ready;
        const std::string broken = runner.RunFailingEveryCall(script);
        EXPECT_EQ(broken, "") << Describe(limits) << ", copier " << CopierName(copier) << ", "
                              << stream.name;
      }
    }
    runs += runner.runs;
  }
  RecordProperty("runs", std::to_string(runs));
  EXPECT_GT(runs, 0u);
}

// At each set of limits: the program's, and two of a few kilobytes.
INSTANTIATE_TEST_SUITE_P(EveryCall, EveryCallTest,
                         testing::Values(reframe::kShippedLimits, kSmallLimits, kTightLimits),
                         [](const testing::TestParamInfo<CoreLimits>& param) {
                           return LimitsName(param.param);
                         });

}  // namespace
}  // namespace reframe_test
