// SPDX-License-Identifier: MIT
// Throughput of the in-memory core, without system calls: records/s and
// bytes/s of input per payload size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "reframe/reframe_filter.h"
#include "reframe/run_copy.h"
#include "reframe/stream.h"

namespace {

using reframe::Piece;
using reframe::ReadResult;

// Delivers `data` in reads as large as the filter asks for, always ready.
class BufferSource : public reframe::ByteSource {
 public:
  explicit BufferSource(const std::vector<std::uint8_t>& data) : data_(data) {}
  ReadResult Read(std::uint8_t* buffer, std::size_t capacity) override {
    const std::size_t n = std::min(capacity, data_.size() - at_);
    std::memcpy(buffer, data_.data() + at_, n);
    at_ += n;
    return {n, 0};
  }
  ReadResult ReadReady(std::uint8_t* buffer, std::size_t capacity) override {
    return Read(buffer, capacity);
  }

 private:
  const std::vector<std::uint8_t>& data_;
  std::size_t at_ = 0;
};

// Takes the pieces and touches nothing, as /dev/null does; with a `unit`,
// as a pipe of that capacity would be written: in whole units while input
// is ready, with output held in between.
class NullSink : public reframe::ByteSink {
 public:
  explicit NullSink(std::size_t unit = 0) : unit_(unit) {}
  int WriteAll(const Piece* pieces, std::size_t count) override {
    for (std::size_t i = 0; i < count; ++i) bytes += pieces[i].size;
    return 0;
  }
  std::size_t WriteUnit() const override { return unit_; }
  std::uint64_t bytes = 0;

 private:
  std::size_t unit_;
};

// Payload sizes drawn from `min_payload`..`max_payload`; each size drawn
// holds for `run` records in a row.
std::vector<std::uint8_t> Stream(std::size_t min_payload, std::size_t max_payload, std::size_t run,
                                 std::size_t total) {
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<std::size_t> size(min_payload, max_payload);
  std::vector<std::uint8_t> s;
  s.reserve(total + 70000);
  while (s.size() < total) {
    const std::size_t p = size(rng);
    const std::uint8_t header[] = {1, 2, 3, static_cast<std::uint8_t>((p - 1) & 0xFF),
                                   static_cast<std::uint8_t>((p - 1) >> 8)};
    for (std::size_t r = 0; r < run && s.size() < total; ++r) {
      s.insert(s.end(), header, header + 5);
      s.resize(s.size() + p + 2, static_cast<std::uint8_t>(p + r));
    }
  }
  return s;
}

void Run(benchmark::State& state, const std::vector<std::uint8_t>& input,
         reframe::RunCopier copier = reframe::BestRunCopier(), std::size_t unit = 0) {
  reframe::Reframer reframer(copier);
  std::uint64_t records = 0;
  for (auto _ : state) {
    BufferSource source(input);
    NullSink sink(unit);
    const reframe::FilterResult result = reframer.Run(source, sink);
    records += result.records;
    benchmark::DoNotOptimize(sink.bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(input.size()) * state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(records));
}

// Sizes drawn anew for each record.
void BM_Reframe(benchmark::State& state) {
  const auto lo = static_cast<std::size_t>(state.range(0));
  const auto hi = static_cast<std::size_t>(state.range(1));
  Run(state, Stream(lo, hi, 1, std::size_t{32} << 20));
}

// Runs of `run` records of one size, the size drawn anew for each run.
void BM_ReframeRuns(benchmark::State& state) {
  const auto lo = static_cast<std::size_t>(state.range(0));
  const auto hi = static_cast<std::size_t>(state.range(1));
  const auto run = static_cast<std::size_t>(state.range(2));
  Run(state, Stream(lo, hi, run, std::size_t{32} << 20));
}

// Runs as above, copied with each run copier this machine executes (by its
// number in reframe::RunCopier: 0 portable, 1 SSSE3, 2 AVX2, 3 NEON).
void BM_ReframeRunsWithCopier(benchmark::State& state) {
  const auto lo = static_cast<std::size_t>(state.range(0));
  const auto hi = static_cast<std::size_t>(state.range(1));
  const auto run = static_cast<std::size_t>(state.range(2));
  const auto copier = static_cast<reframe::RunCopier>(state.range(3));
  Run(state, Stream(lo, hi, run, std::size_t{32} << 20), copier);
}

// Sizes drawn for each record, written as into a 64 KiB pipe: output held
// for whole units, and the input window's check of held input at every read.
void BM_ReframeInUnits(benchmark::State& state) {
  const auto lo = static_cast<std::size_t>(state.range(0));
  const auto hi = static_cast<std::size_t>(state.range(1));
  Run(state, Stream(lo, hi, 1, std::size_t{32} << 20), reframe::BestRunCopier(),
      std::size_t{64} << 10);
}

void EveryCopier(benchmark::internal::Benchmark* b) {
  b->ArgNames({"min", "max", "run", "copier"});
  for (const reframe::RunCopier copier : reframe::kAllRunCopiers) {
    if (!reframe::CanRun(copier)) continue;
    const auto n = static_cast<std::int64_t>(copier);
    b->Args({1, 8, 16, n});
    b->Args({4, 4, 1000, n});
  }
}

BENCHMARK(BM_Reframe)
    ->ArgNames({"min", "max"})
    ->Args({1, 1})
    ->Args({1, 64})
    ->Args({300, 511})
    ->Args({1000, 1500})
    ->Args({65536, 65536})
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_ReframeRuns)
    ->ArgNames({"min", "max", "run"})
    ->Args({4, 4, 1})
    ->Args({8, 8, 1})
    ->Args({1, 8, 16})
    ->Args({1, 8, 1000})
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_ReframeRunsWithCopier)->Apply(EveryCopier)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_ReframeInUnits)
    ->ArgNames({"min", "max"})
    ->Args({1, 64})
    ->Args({512, 1024})
    ->Args({1000, 1500})
    ->Args({65536, 65536})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
