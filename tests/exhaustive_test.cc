// SPDX-License-Identifier: MIT
// Bounded-exhaustive runs of the filter: every stream of up to two records
// whose payload sizes lie on the edges the code's constants draw, the last
// record cut at every point, under every split into reads up to a bound,
// sink units from 1 to the stage size + 1, input ready never, always or
// alternately, and a failure at every read and every write; three-record
// streams sparsely, streams long enough to move a partial record, and runs of
// equal sizes with every copier. At the shipped limits and at limits of a few
// kilobytes, under which moves, moves under held output, a full stage and a
// full piece table happen in short streams. Every run is checked whole
// against the reference (see CheckRun).
//
// REFRAME_EXHAUSTIVE picks how much of that universe runs:
//   smoke  a sample, in seconds: for sanitizer and emulator builds
//   cut    (the default) bounded so that the whole binary takes a minute or
//          two in an optimised build
//   full   the whole universe (hours: see docs/testing.md)
// Each test records the runs it made ("runs" in gtest's XML or JSON output,
// and printed).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "reframe/filter_core.h"
#include "reframe/record_stage.h"
#include "reframe/run_copy.h"
#include "tests/records.h"
#include "tests/reference.h"
#include "tests/run_copiers.h"
#include "tests/scripted_stream.h"

namespace reframe_test {
namespace {

using reframe::CoreLimits;

enum class Level { kSmoke, kCut, kFull };

Level LevelFromEnvironment() {
  const char* value = std::getenv("REFRAME_EXHAUSTIVE");
  const std::string level = value == nullptr ? "" : value;
  if (level == "smoke") return Level::kSmoke;
  if (level == "full") return Level::kFull;
  if (!level.empty() && level != "cut") {
    ADD_FAILURE() << "REFRAME_EXHAUSTIVE is smoke, cut or full, not '" << level << "'";
  }
  return Level::kCut;
}

// The payload sizes on the edges that the code's constants draw, up to the
// limits' largest payload: 1 and 2; each side of the run copiers' largest
// payload and span, of the staging blocks and their halves, of the length
// field's low byte, and of the copy limit; the largest payload and the one
// below it; with the shipped limits a page as well.
std::vector<std::size_t> EdgeSizes(const CoreLimits& limits) {
  const std::size_t largest = limits.max_record - kInputOverhead;
  std::set<std::size_t> sizes = {1, 2, largest - 1, largest};
  for (const std::size_t edge :
       {reframe::kMaxShortPayload, reframe::kShortRunSpan, reframe::kCopyBlock / 2,
        reframe::kCopyBlock, std::size_t{256}, reframe::kCopyLimit}) {
    for (const std::size_t size : {edge - 1, edge, edge + 1}) sizes.insert(size);
  }
  if (IsShipped(limits)) sizes.insert(4096);
  std::vector<std::size_t> within;
  for (const std::size_t size : sizes) {
    if (size >= 1 && size <= largest) within.push_back(size);
  }
  return within;
}

// A record of `payload` bytes whose other bytes differ from record to record.
void Append(Bytes& stream, std::size_t payload, std::mt19937_64& rng) {
  AppendRecord(stream, payload, rng);
}

// Where the last record, `length` bytes long, is cut: at every point, or at
// the points around its header, payload and trailer, and a spread of others.
std::vector<std::size_t> Cuts(std::size_t length, bool every) {
  if (every || length <= 80) {
    std::vector<std::size_t> cuts(length + 1);
    for (std::size_t c = 0; c <= length; ++c) cuts[c] = c;
    return cuts;
  }
  std::set<std::size_t> some;
  for (std::size_t c = 0; c <= 24; ++c) some.insert(c);
  for (std::size_t c = length - 24; c <= length; ++c) some.insert(c);
  const std::size_t payload = length - kInputOverhead;
  for (const std::size_t c : {5 + payload / 2, 5 + reframe::kCopyLimit, std::size_t{5 + 4096}}) {
    if (c <= length) some.insert(c);
  }
  for (std::size_t c = 0; c < length; c += 997) some.insert(c);
  return {some.begin(), some.end()};
}

// Sink units from 1 to the stage size + 1, all of them or those on edges.
std::vector<std::size_t> Units(const CoreLimits& limits, bool every) {
  const std::size_t stage = limits.stage_size;
  if (every) {
    std::vector<std::size_t> units(stage + 1);
    for (std::size_t u = 1; u <= stage + 1; ++u) units[u - 1] = u;
    return units;
  }
  std::set<std::size_t> some = {1, 2, 3};
  for (const std::size_t edge :
       {std::size_t{8}, std::size_t{16}, std::size_t{64}, std::size_t{520}, limits.max_record,
        stage / 2, std::size_t{4096}, std::size_t{65536}, stage}) {
    for (const std::size_t u : {edge - 1, edge, edge + 1}) {
      if (u >= 1 && u <= stage + 1) some.insert(u);
    }
  }
  return {some.begin(), some.end()};
}

constexpr Ready kReadies[] = {Ready::kNever, Ready::kAlways, Ready::kAlternately};

// How much of the universe a test takes, at each level and limits.
struct Bounds {
  std::size_t size_stride = 1;         // one edge size in this many (the largest always)
  bool every_cut = true;               // every cut of a long last record
  std::size_t split_bound = SIZE_MAX;  // streams up to this long split in two at every point
  std::size_t pair_bound = 0;          // and up to this long in three at every pair of points
  bool every_unit = true;              // every unit from 1 to the stage size + 1
  std::size_t triple_stride = 1;       // one triple of sizes in this many
  // With a failure at every call: streams up to this long also in reads of 7
  // bytes, and into sinks of small units.
  std::size_t many_calls_bound = SIZE_MAX;
  bool every_move = true;  // every edge size in the long streams that move a record
};

Bounds BoundsFor(Level level, const CoreLimits& limits) {
  const bool shipped = IsShipped(limits);
  switch (level) {
    case Level::kSmoke:
      return {.size_stride = shipped ? 4U : 2U,
              .every_cut = false,
              .split_bound = 200,
              .pair_bound = 0,
              .every_unit = false,
              .triple_stride = 97,
              .many_calls_bound = 300,
              .every_move = false};
    case Level::kCut:
      return {.size_stride = 1,
              .every_cut = !shipped,
              .split_bound = 500,
              .pair_bound = 40,
              .every_unit = false,
              .triple_stride = shipped ? 61U : 7U,
              .many_calls_bound = 600,
              .every_move = !shipped};
    case Level::kFull:
      // Every call of runs of thousands of calls each would take weeks: a
      // failure at every call in reads of 7 bytes and small units for
      // streams of up to 4,400 bytes, which holds every pair of sizes up to
      // 4,096 and every stream of the shrunk limits.
      return {.pair_bound = 300, .many_calls_bound = 4400};
  }
  return {};
}

// Runs the driver's families over one set of limits, counting runs and
// stopping each family at its first broken run (the message names it).
class ExhaustiveTest : public testing::TestWithParam<CoreLimits> {
 protected:
  void SetUp() override {
    level_ = LevelFromEnvironment();
    bounds_ = BoundsFor(level_, limits_);
    sizes_ = EdgeSizes(limits_);
    if (bounds_.size_stride > 1) {
      std::vector<std::size_t> some;
      for (std::size_t i = 0; i + 1 < sizes_.size(); i += bounds_.size_stride) {
        some.push_back(sizes_[i]);
      }
      some.push_back(sizes_.back());
      sizes_ = some;
    }
    start_ = std::chrono::steady_clock::now();
  }

  void TearDown() override {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    RecordProperty("runs", std::to_string(runs_));
    std::cout << "  " << runs_ << " runs in " << seconds << " s\n";
    // A family whose bounds left it nothing to run would pass unseen.
    EXPECT_GT(runs_, 0u) << "no case ran";
  }

  // At the full level, where a family is: runs and seconds so far, before
  // the outer loop's next value, so that a run cut short can be scaled up.
  void Progress(std::size_t value) {
    if (level_ != Level::kFull) return;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::cout << "    at " << value << ": " << runs_ << " runs, " << seconds << " s" << std::endl;
  }

  // Runs `script` over the first `size` bytes; a broken run fails the test
  // with the case, and stops the family.
  bool Check(Runner& runner, const Script& script, std::size_t size, const std::string& what,
             bool every_call = false) {
    const std::uint64_t before = runner.runs;
    const std::string broken = every_call ? runner.RunFailingEveryCall(script, size)
                                          : runner.Run(script, nullptr, nullptr, size);
    runs_ += runner.runs - before;
    if (broken.empty()) return true;
    ADD_FAILURE() << broken << (every_call ? "" : "; " + Describe(script)) << "; " << what
                  << ", first " << size << " of " << runner.Stream().size() << " bytes, "
                  << Describe(limits_);
    return false;
  }

  // Two records of edge sizes, or one (`first` 0), the second whole.
  Bytes Pair(std::size_t first, std::size_t second) {
    Bytes stream;
    if (first != 0) Append(stream, first, rng_);
    Append(stream, second, rng_);
    return stream;
  }

  const CoreLimits limits_ = GetParam();
  Level level_ = Level::kCut;
  Bounds bounds_{};
  std::vector<std::size_t> sizes_;
  std::mt19937_64 rng_{24};
  std::uint64_t runs_ = 0;
  std::chrono::steady_clock::time_point start_;
};

std::string Sizes(std::size_t first, std::size_t second) {
  return "payloads " + std::to_string(first) + ", " + std::to_string(second);
}

// Guards: every complete record of a stream cut anywhere is written exactly,
// the cut one never: streams of up to two records, the last cut at any point,
// in one read or as much as asked, into any sink shape.
TEST_P(ExhaustiveTest, EveryCutOfTheLastRecord) {
  Runner runner(limits_, reframe::BestRunCopier());
  const std::size_t stage = limits_.stage_size;
  const std::size_t units[] = {0, 1, 9, 4096, stage, stage + 1};
  std::vector<std::size_t> firsts = {0};  // 0: no first record
  firsts.insert(firsts.end(), sizes_.begin(), sizes_.end());
  for (const std::size_t first : firsts) {
    Progress(first);
    for (const std::size_t second : sizes_) {
      const Bytes stream = Pair(first, second);
      runner.SetStream(stream);
      const std::size_t start = first == 0 ? 0 : first + kInputOverhead;
      for (const std::size_t cut : Cuts(second + kInputOverhead, bounds_.every_cut)) {
        for (const Ready ready : kReadies) {
          for (const std::size_t unit : units) {
            if (unit > stage + 1 || (ready == Ready::kNever && unit != 0 && unit != 9)) continue;
            Script script;
            script.ready = ready;
            script.unit = unit;
            if (!Check(runner, script, start + cut, Sizes(first, second))) return;
          }
        }
      }
    }
  }
}

// Guards: how the reads split a stream changes nothing in its output: every
// split of each short stream into two reads, and into three for the
// shortest.
TEST_P(ExhaustiveTest, EverySplitIntoReads) {
  Runner runner(limits_, reframe::BestRunCopier());
  const std::size_t units[] = {0, 1, 16, limits_.stage_size};
  for (const std::size_t first : sizes_) {
    Progress(first);
    for (const std::size_t second : sizes_) {
      const Bytes stream = Pair(first, second);
      if (stream.size() > bounds_.split_bound) continue;
      runner.SetStream(stream);
      // The whole stream, and the last record cut in its header and before
      // its trailer's last byte.
      for (const std::size_t size :
           {stream.size(), first + kInputOverhead + 3, stream.size() - 1}) {
        for (const Ready ready : kReadies) {
          for (const std::size_t unit : units) {
            Script script;
            script.ready = ready;
            script.unit = unit;
            script.cuts = {0};
            for (std::size_t k = 1; k < size; ++k) {
              script.cuts[0] = k;
              if (!Check(runner, script, size, Sizes(first, second))) return;
            }
            if (size > bounds_.pair_bound || ready == Ready::kNever) continue;
            script.cuts = {0, 0};
            for (std::size_t k = 1; k < size; ++k) {
              for (std::size_t l = k + 1; l < size; ++l) {
                script.cuts = {k, l};
                if (!Check(runner, script, size, Sizes(first, second))) return;
              }
            }
          }
        }
      }
    }
  }
}

// Guards: writes to a sink end on its unit's boundaries while input is
// ready, whatever the unit, and everything is out before a read that waits.
TEST_P(ExhaustiveTest, EveryUnitUpToTheStage) {
  Runner runner(limits_, reframe::BestRunCopier());
  const std::vector<std::size_t> units = Units(limits_, bounds_.every_unit);
  for (const std::size_t first : sizes_) {
    Progress(first);
    for (const std::size_t second : sizes_) {
      const Bytes stream = Pair(first, second);
      runner.SetStream(stream);
      const std::size_t in_payload = first + kInputOverhead + 5 + second / 2;
      for (const std::size_t size : {stream.size(), in_payload}) {
        for (const Ready ready : {Ready::kAlways, Ready::kAlternately}) {
          for (const std::size_t unit : units) {
            Script script;
            script.ready = ready;
            script.unit = unit;
            // Reads of a few bytes too, so that output is held across reads.
            for (const std::size_t max_read : {SIZE_MAX, std::size_t{13}}) {
              script.max_read = max_read;
              if (max_read != SIZE_MAX && stream.size() > 3000) continue;
              if (!Check(runner, script, size, Sizes(first, second))) return;
            }
          }
        }
      }
    }
  }
}

// Guards: a failure at any read or write of any run over two records leaves
// the output, status, error and record count the contract promises.
TEST_P(ExhaustiveTest, FailureAtEveryCall) {
  Runner runner(limits_, reframe::BestRunCopier());
  const std::size_t stage = limits_.stage_size;
  const std::size_t units[] = {0, 1, 100, stage, stage + 1};
  const std::size_t reads[] = {SIZE_MAX, 7};
  for (const std::size_t first : sizes_) {
    Progress(first);
    for (const std::size_t second : sizes_) {
      const Bytes stream = Pair(first, second);
      runner.SetStream(stream);
      for (const std::size_t size : {stream.size(), stream.size() - 1}) {
        for (const Ready ready : kReadies) {
          for (const std::size_t unit : units) {
            for (const std::size_t max_read : reads) {
              // Reads of 7 bytes, or a small unit, make a run of many calls,
              // each failed in turn: only for short streams.
              if ((max_read != SIZE_MAX || (unit != 0 && unit < stage)) &&
                  stream.size() > bounds_.many_calls_bound) {
                continue;
              }
              Script script;
              script.ready = ready;
              script.unit = unit;
              script.max_read = max_read;
              if (!Check(runner, script, size, Sizes(first, second), true)) return;
            }
          }
        }
      }
    }
  }
}

// Guards: streams of three records, taken sparsely, are re-framed exactly,
// whole and cut.
TEST_P(ExhaustiveTest, ThreeRecordsSparsely) {
  Runner runner(limits_, reframe::BestRunCopier());
  const std::size_t stage = limits_.stage_size;
  std::size_t index = 0;
  for (const std::size_t a : sizes_) {
    Progress(a);
    for (const std::size_t b : sizes_) {
      for (const std::size_t c : sizes_) {
        if (index++ % bounds_.triple_stride != 0) continue;
        Bytes stream;
        Append(stream, a, rng_);
        Append(stream, b, rng_);
        Append(stream, c, rng_);
        runner.SetStream(stream);
        const std::size_t start = stream.size() - (c + kInputOverhead);
        for (const std::size_t cut : Cuts(c + kInputOverhead, false)) {
          for (const std::size_t unit : {std::size_t{0}, std::size_t{5}, stage}) {
            for (const Ready ready : {Ready::kAlways, Ready::kAlternately}) {
              Script script;
              script.ready = ready;
              script.unit = unit;
              script.max_read = (cut % 2 == 0) ? SIZE_MAX : 11;
              if (!Check(runner, script, start + cut, Sizes(a, b) + ", " + std::to_string(c))) {
                return;
              }
            }
          }
        }
      }
    }
  }
}

// Guards: a partial record moved to the front of the input buffer, with
// output held for a unit or not, arrives whole: long streams of one edge
// size and of alternating sizes, read in blocks that leave every partial
// length at a move, with a failure at every call for the shrunk limits.
TEST_P(ExhaustiveTest, StreamsThatMoveAPartialRecord) {
  const CoreLimits& limits = limits_;
  const bool shipped = IsShipped(limits);
  Runner runner(limits, reframe::BestRunCopier());
  // Past the buffer's capacity with output held at the largest unit, twice.
  const std::size_t length = 2 * reframe::InputBufferSize(limits);
  const std::size_t units[] = {0, 64, limits.stage_size / 2, limits.stage_size};
  std::vector<std::size_t> sizes = sizes_;
  if (!bounds_.every_move) {
    sizes = {1, reframe::kMaxShortPayload + 1, reframe::kCopyLimit, sizes_.back()};
  }
  for (const std::size_t a : sizes) {
    Progress(a);
    for (const std::size_t b : {a, sizes_.back(), std::size_t{1}}) {
      Bytes stream;
      for (std::size_t i = 0; stream.size() < length; ++i) Append(stream, i % 2 != 0 ? b : a, rng_);
      runner.SetStream(stream);
      const std::size_t record = a + kInputOverhead;
      for (const std::size_t unit : units) {
        for (const Ready ready : {Ready::kAlways, Ready::kAlternately}) {
          // Reads that end at varied places within records.
          for (const std::size_t max_read :
               {SIZE_MAX, record + 1, record - 1, limits.read_block - 1, std::size_t{997}}) {
            Script script;
            script.ready = ready;
            script.unit = unit;
            script.max_read = max_read;
            const bool every_call = !shipped && level_ != Level::kSmoke && max_read == SIZE_MAX;
            if (!Check(runner, script, stream.size(), Sizes(a, b) + " alternating", every_call)) {
              return;
            }
          }
        }
      }
    }
  }
}

// Guards: runs of records of one size come out exact through each copier
// this machine runs, the last cut at every point, in one read and split at
// every point.
TEST_P(ExhaustiveTest, EqualSizeRunsWithEveryCopier) {
  const std::size_t max_count = level_ == Level::kSmoke ? 12 : 40;
  for (const reframe::RunCopier copier : RunnableCopiers()) {
    Runner runner(limits_, copier);
    for (std::size_t payload = 1; payload <= 2 * reframe::kMaxShortPayload + 1; ++payload) {
      Progress(payload);
      Bytes stream;
      for (std::size_t n = 0; n < max_count; ++n) Append(stream, payload, rng_);
      runner.SetStream(stream);
      const std::size_t record = payload + kInputOverhead;
      for (std::size_t count = 1; count <= max_count; ++count) {
        const std::size_t whole = count * record;
        // The last record cut at every point, in one read.
        for (std::size_t cut = whole - record; cut <= whole; ++cut) {
          Script script;
          if (!Check(runner, script, cut,
                     "copier " + CopierName(copier) + ", " + std::to_string(count) +
                         " records of " + std::to_string(payload))) {
            return;
          }
        }
        // The whole run split in two at every point, input ready.
        if (level_ == Level::kSmoke && count % 5 != 0) continue;
        Script script;
        script.ready = Ready::kAlways;
        script.cuts = {0};
        for (std::size_t k = 1; k < whole; ++k) {
          script.cuts[0] = k;
          if (!Check(runner, script, whole,
                     "copier " + CopierName(copier) + ", " + std::to_string(count) +
                         " records of " + std::to_string(payload))) {
            return;
          }
        }
      }
    }
  }
}

// The families at each set of limits: the program's, and two of a few
// kilobytes.
INSTANTIATE_TEST_SUITE_P(Exhaustive, ExhaustiveTest,
                         testing::Values(reframe::kShippedLimits, kSmallLimits, kTightLimits),
                         [](const testing::TestParamInfo<CoreLimits>& param) {
                           return LimitsName(param.param);
                         });

}  // namespace
}  // namespace reframe_test
