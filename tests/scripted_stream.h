// SPDX-License-Identifier: MIT
// An in-memory source and sink that follow a script (where reads end, when
// input waits, which read or write fails and how) and watch the filter's
// calls, and the check of a whole run against the reference re-framer: the
// harness of the every-call and exhaustive tests.
#ifndef REFRAME_TESTS_SCRIPTED_STREAM_H_
#define REFRAME_TESTS_SCRIPTED_STREAM_H_

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "reframe/filter_core.h"
#include "reframe/reframe_filter.h"
#include "reframe/stream.h"
#include "tests/reference.h"

namespace reframe_test {

// What the source answers when asked whether more input is ready.
enum class Ready { kNever, kAlways, kAlternately };

// How a failing read fails: with no bytes, or with the bytes it would have
// delivered.
enum class ReadFailure { kAlone, kWithBytes };

// How a failing write fails: the sink took nothing, or the first half of the
// bytes it was given.
enum class WriteFailure { kNothingTaken, kHalfTaken };

inline constexpr long kNever = -1;

struct Script {
  // Reads end at these stream offsets (ascending) and take at most
  // `max_read` bytes; otherwise as much as the filter asks.
  std::vector<std::size_t> cuts;
  std::size_t max_read = SIZE_MAX;
  Ready ready = Ready::kNever;
  std::size_t unit = 0;     // the sink's write unit
  long fail_read = kNever;  // the read (from 0) that fails with EIO
  ReadFailure read_failure = ReadFailure::kAlone;
  long fail_write = kNever;  // the write call (from 0) that fails with EIO
  WriteFailure write_failure = WriteFailure::kNothingTaken;
};

inline std::string Describe(const Script& s) {
  static constexpr const char* kReady[] = {"never", "always", "alternately"};
  std::string d = "reads cut at {";
  for (std::size_t i = 0; i < s.cuts.size(); ++i) {
    if (i != 0) d += ',';
    d += std::to_string(s.cuts[i]);
  }
  d += "}, reads of at most " + (s.max_read == SIZE_MAX ? "any" : std::to_string(s.max_read)) +
       ", input ready " + kReady[static_cast<int>(s.ready)] + ", unit " + std::to_string(s.unit);
  if (s.fail_read != kNever) {
    d += ", read " + std::to_string(s.fail_read) + " fails" +
         (s.read_failure == ReadFailure::kWithBytes ? " with its bytes" : " alone");
  }
  if (s.fail_write != kNever) {
    d += ", write " + std::to_string(s.fail_write) + " fails" +
         (s.write_failure == WriteFailure::kHalfTaken ? " with half taken" : " with nothing taken");
  }
  return d;
}

// Keeps the output, fails the write the script names, and notes any call
// after a failure.
class ScriptedSink : public reframe::ByteSink {
 public:
  void Start(const Script& script) {
    script_ = &script;
    bytes.clear();
    written_before_failure = 0;
    calls = 0;
    failed = false;
    odd_write = false;
    violation.clear();
  }

  int WriteAll(const reframe::Piece* pieces, std::size_t count) override {
    if (failed && violation.empty()) violation = "a write after a failed write";
    const long call = calls++;
    if (count == 0 && violation.empty()) violation = "a write of no pieces";
    const std::size_t before = bytes.size();
    for (std::size_t i = 0; i < count; ++i) {
      if (pieces[i].size == 0 && violation.empty()) violation = "an empty piece";
      bytes.insert(bytes.end(), pieces[i].data, pieces[i].data + pieces[i].size);
    }
    if (call == script_->fail_write) {
      failed = true;
      written_before_failure = before;
      const std::size_t given = bytes.size() - before;
      bytes.resize(before + (script_->write_failure == WriteFailure::kHalfTaken ? given / 2 : 0));
      return EIO;
    }
    if (script_->unit != 0 && bytes.size() % script_->unit != 0) odd_write = true;
    return 0;
  }
  std::size_t WriteUnit() const override { return script_->unit; }

  Bytes bytes;
  std::size_t written_before_failure = 0;  // output of the calls that succeeded
  long calls = 0;
  bool failed = false;
  bool odd_write = false;  // a write since the last read that ended off a unit boundary
  std::string violation;

 private:
  const Script* script_ = nullptr;
};

// Hands out a stream as the script says, and checks at every call what must
// hold then: no read after a failed read or write; before a read that may
// wait, the output of every complete record delivered is out; before a read
// of ready input into a sink whose unit is aligned to, every write since the
// last read ended on a boundary of that unit.
class ScriptedSource : public reframe::ByteSource {
 public:
  ScriptedSource(ScriptedSink& sink, std::size_t aligned_unit_limit)
      : sink_(sink), aligned_unit_limit_(aligned_unit_limit) {}

  void Start(const std::uint8_t* data, std::size_t size, const Script& script) {
    data_ = data;
    size_ = size;
    script_ = &script;
    at_ = 0;
    next_cut_ = 0;
    reads = 0;
    ready_asks = 0;
    failed = false;
    ended = false;
    complete_ = CompleteOutput();
    violation.clear();
  }

  reframe::ReadResult Read(std::uint8_t* buffer, std::size_t capacity) override {
    if (violation.empty() && !sink_.failed) {
      const std::size_t expected = complete_.Advance(data_, at_);
      if (sink_.bytes.size() != expected) {
        violation =
            "output held back at a read that may wait: " + std::to_string(sink_.bytes.size()) +
            " of " + std::to_string(expected) + " bytes out before read " + std::to_string(reads);
      }
    }
    return Deliver(buffer, capacity);
  }

  reframe::ReadResult ReadReady(std::uint8_t* buffer, std::size_t capacity) override {
    const long ask = ready_asks++;
    const bool ready =
        script_->ready == Ready::kAlways || (script_->ready == Ready::kAlternately && ask % 2 == 0);
    if (!ready) {
      if ((failed || sink_.failed) && violation.empty())
        violation = "asked for input after a failure";
      return {0, 0, true};
    }
    const std::size_t unit = script_->unit;
    if (sink_.odd_write && unit != 0 && unit <= aligned_unit_limit_ && violation.empty()) {
      violation = "a write off the unit's boundaries before a read of ready input";
    }
    return Deliver(buffer, capacity);
  }

  std::size_t delivered() const { return at_; }
  long reads = 0;
  long ready_asks = 0;
  bool failed = false;  // the script's read failure happened
  bool ended = false;   // the end of the stream was reported
  std::string violation;

 private:
  reframe::ReadResult Deliver(std::uint8_t* buffer, std::size_t capacity) {
    sink_.odd_write = false;
    if (violation.empty()) {
      if (failed)
        violation = "a read after a read error";
      else if (sink_.failed)
        violation = "a read after a write error";
      else if (ended)
        violation = "a read after the end of the input";
      else if (capacity == 0)
        violation = "a read of no bytes";
    }
    const long read = reads++;
    while (next_cut_ < script_->cuts.size() && script_->cuts[next_cut_] <= at_) ++next_cut_;
    const std::size_t stop = next_cut_ < script_->cuts.size() ? script_->cuts[next_cut_] : size_;
    const std::size_t n = std::min({capacity, script_->max_read, stop - at_});
    if (read == script_->fail_read) {
      failed = true;
      if (script_->read_failure == ReadFailure::kAlone) return {0, EIO};
      std::memcpy(buffer, data_ + at_, n);
      at_ += n;
      return {n, EIO};
    }
    if (n == 0) {
      ended = true;
      return {0, 0};
    }
    std::memcpy(buffer, data_ + at_, n);
    at_ += n;
    return {n, 0};
  }

  ScriptedSink& sink_;
  std::size_t aligned_unit_limit_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  const Script* script_ = nullptr;
  std::size_t at_ = 0;
  std::size_t next_cut_ = 0;
  CompleteOutput complete_;
};

// The reference output of a stream and where each record's output ends, so
// that the expected output of any prefix of the stream is a prefix of it.
class Expected {
 public:
  void Set(const std::uint8_t* data, std::size_t size) {
    output_ = ReferenceReframe(data, size).output;
    input_ends_.clear();
    output_ends_.clear();
    std::size_t in = 0;
    std::size_t out = 0;
    while (size - in >= 5 && size - in >= InputRecordSize(data + in)) {
      const std::size_t record = InputRecordSize(data + in);
      in += record;
      out += record + 1;  // the marker
      input_ends_.push_back(in);
      output_ends_.push_back(out);
    }
  }
  const Bytes& Output() const { return output_; }
  // Records complete in the first `delivered` bytes, and their output size.
  std::uint64_t RecordsIn(std::size_t delivered) const {
    return static_cast<std::uint64_t>(
        std::upper_bound(input_ends_.begin(), input_ends_.end(), delivered) - input_ends_.begin());
  }
  std::size_t OutputOf(std::uint64_t records) const {
    // `records` counts records of this stream, which is in memory: fewer
    // than any index of it.
    return records == 0 ? 0 : output_ends_[static_cast<std::size_t>(records - 1)];
  }
  // Output records complete in the first `bytes` bytes of the output.
  std::uint64_t RecordsInOutput(std::size_t bytes) const {
    return static_cast<std::uint64_t>(
        std::upper_bound(output_ends_.begin(), output_ends_.end(), bytes) - output_ends_.begin());
  }

 private:
  Bytes output_;
  std::vector<std::size_t> input_ends_;
  std::vector<std::size_t> output_ends_;
};

// The whole contract of one run, from what the source and sink saw. Returns
// the first thing broken, or an empty string.
inline std::string CheckRun(const reframe::FilterResult& result, const ScriptedSource& source,
                            const ScriptedSink& sink, const Expected& expected) {
  if (!sink.violation.empty()) return sink.violation;
  if (!source.violation.empty()) return source.violation;
  const Bytes& all = expected.Output();
  if (sink.bytes.size() > all.size() ||
      !std::equal(sink.bytes.begin(), sink.bytes.end(), all.begin())) {
    return "the output is not a prefix of the reference output (" +
           std::to_string(sink.bytes.size()) + " bytes written)";
  }
  const auto status = [](reframe::FilterStatus s) { return std::to_string(static_cast<int>(s)); };
  if (sink.failed) {
    // The run stops at the failed write: no later call (checked as they
    // come), and only what the earlier writes took in full counts.
    if (result.status != reframe::FilterStatus::kWriteError || result.error != EIO) {
      return "a failed write ended with status " + status(result.status) + ", error " +
             std::to_string(result.error);
    }
    const std::uint64_t records = expected.RecordsInOutput(sink.written_before_failure);
    if (result.records != records) {
      return "records " + std::to_string(result.records) + " after a failed write, not " +
             std::to_string(records);
    }
    return "";
  }
  // Every complete record delivered is out, those delivered with an error too.
  const std::uint64_t records = expected.RecordsIn(source.delivered());
  if (sink.bytes.size() != expected.OutputOf(records)) {
    return std::to_string(sink.bytes.size()) + " bytes written of the " +
           std::to_string(expected.OutputOf(records)) + " that the " +
           std::to_string(source.delivered()) + " bytes delivered make";
  }
  if (result.records != records) {
    return "records " + std::to_string(result.records) + ", not " + std::to_string(records);
  }
  if (source.failed) {
    if (result.status != reframe::FilterStatus::kReadError || result.error != EIO) {
      return "a failed read ended with status " + status(result.status) + ", error " +
             std::to_string(result.error);
    }
    return "";
  }
  if (result.status != reframe::FilterStatus::kOk || result.error != 0 || !source.ended) {
    return "a run without failures ended with status " + status(result.status) + ", error " +
           std::to_string(result.error) + ", the end " + (source.ended ? "" : "not ") + "reported";
  }
  return "";
}

// Limits of a few kilobytes, under which a stream of a few kilobytes moves a
// partial record, moves one while output is held, fills the stage and fills
// the piece table. kSmallLimits still takes payloads up to 1,024 bytes, of
// which those of kCopyLimit or more go out by reference, and reads enough of
// them at once (five) to fill its table of 12 pieces; kTightLimits reads no
// more than its largest record, and takes the smallest piece table its stage
// allows.
// Both place their buffers with a period of 64 bytes, not a page, so that
// moves of a partial record stay as frequent as in the shipped buffers.
inline constexpr reframe::CoreLimits kSmallLimits = {7 + 1024, 4096, 2048, 12, 64};
inline constexpr reframe::CoreLimits kTightLimits = {7 + 520, 7 + 520, 1024, 8, 64};
static_assert(reframe::ReadsHoldAWholeRecord(kSmallLimits) &&
              reframe::FullTableExceedsStage(kSmallLimits) &&
              reframe::ReadsHoldAWholeRecord(kTightLimits) &&
              reframe::FullTableExceedsStage(kTightLimits));

inline bool IsShipped(const reframe::CoreLimits& l) {
  const reframe::CoreLimits& s = reframe::kShippedLimits;
  return l.max_record == s.max_record && l.read_block == s.read_block &&
         l.stage_size == s.stage_size && l.max_pieces == s.max_pieces;
}

inline std::string Describe(const reframe::CoreLimits& l) {
  return "limits {record " + std::to_string(l.max_record) + ", read " +
         std::to_string(l.read_block) + ", stage " + std::to_string(l.stage_size) + ", pieces " +
         std::to_string(l.max_pieces) + "}";
}

// The name each of the tests' three sets of limits gives the tests that run
// at it: Shipped, Small or Tight.
inline std::string LimitsName(const reframe::CoreLimits& l) {
  return IsShipped(l) ? "Shipped" : l.max_record == kSmallLimits.max_record ? "Small" : "Tight";
}

// Runs scripts over one stream at a time through the filter with given
// limits (the library's own Reframer for the shipped ones) and one copier,
// and checks each run in full.
class Runner {
 public:
  Runner(const reframe::CoreLimits& limits, reframe::RunCopier copier)
      : limits_(limits), source_(sink_, limits.stage_size) {
    if (IsShipped(limits)) {
      shipped_ = std::make_unique<reframe::Reframer>(copier);
    } else {
      limited_ = std::make_unique<reframe::LimitedReframer>(limits, copier);
    }
  }

  void SetStream(const Bytes& stream) {
    stream_ = &stream;
    expected_.Set(stream.data(), stream.size());
  }
  const Bytes& Stream() const { return *stream_; }

  // Runs `script` over the stream's first `size` bytes (all by default);
  // returns what broke, or an empty string. `reads` and `writes` get the
  // calls the run made.
  std::string Run(const Script& script, long* reads = nullptr, long* writes = nullptr,
                  std::size_t size = SIZE_MAX) {
    sink_.Start(script);
    source_.Start(stream_->data(), std::min(size, stream_->size()), script);
    const reframe::FilterResult result =
        shipped_ ? shipped_->Run(source_, sink_) : limited_->Run(source_, sink_);
    if (reads != nullptr) *reads = source_.reads;
    if (writes != nullptr) *writes = sink_.calls;
    ++runs;
    return CheckRun(result, source_, sink_, expected_);
  }

  // Runs `script` once as it is, then again with a failure at every read and
  // at every write that run made, each way a call can fail. Returns the
  // first thing broken, with the script that broke it.
  std::string RunFailingEveryCall(Script script, std::size_t size = SIZE_MAX) {
    long reads = 0;
    long writes = 0;
    std::string broken = Run(script, &reads, &writes, size);
    if (!broken.empty()) return broken + "; " + Describe(script);
    for (long n = 0; n < reads; ++n) {
      for (const ReadFailure how : {ReadFailure::kAlone, ReadFailure::kWithBytes}) {
        script.fail_read = n;
        script.read_failure = how;
        broken = Run(script, nullptr, nullptr, size);
        if (!broken.empty()) return broken + "; " + Describe(script);
      }
    }
    script.fail_read = kNever;
    for (long n = 0; n < writes; ++n) {
      for (const WriteFailure how : {WriteFailure::kNothingTaken, WriteFailure::kHalfTaken}) {
        script.fail_write = n;
        script.write_failure = how;
        broken = Run(script, nullptr, nullptr, size);
        if (!broken.empty()) return broken + "; " + Describe(script);
      }
    }
    return "";
  }

  const reframe::CoreLimits& Limits() const { return limits_; }
  std::uint64_t runs = 0;

 private:
  reframe::CoreLimits limits_;
  std::unique_ptr<reframe::Reframer> shipped_;
  std::unique_ptr<reframe::LimitedReframer> limited_;
  ScriptedSink sink_;
  ScriptedSource source_;
  const Bytes* stream_ = nullptr;
  Expected expected_;
};

}  // namespace reframe_test

namespace reframe {
// How gtest shows limits that are a test's parameter, as the failure messages do.
inline void PrintTo(const CoreLimits& limits, std::ostream* os) {
  *os << reframe_test::Describe(limits);
}
}  // namespace reframe

#endif  // REFRAME_TESTS_SCRIPTED_STREAM_H_
