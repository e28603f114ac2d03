// SPDX-License-Identifier: MIT
// Writes a deterministic stream of input records for the benchmarks.
//   make_workload MIN MAX BYTES PATH
// Payload sizes are drawn from MIN..MAX (inclusive) with a fixed seed; records
// are added until the stream holds at least BYTES bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 5) {
    static_cast<void>(std::fputs("usage: make_workload MIN MAX BYTES PATH\n", stderr));
    return 2;
  }
  const std::uint64_t lo = std::strtoull(argv[1], nullptr, 10);
  const std::uint64_t hi = std::strtoull(argv[2], nullptr, 10);
  const std::uint64_t total = std::strtoull(argv[3], nullptr, 10);
  if (lo < 1 || hi > 65536 || lo > hi) {
    static_cast<void>(std::fputs("make_workload: payload sizes must lie in 1..65536\n", stderr));
    return 2;
  }
  std::FILE* out = std::fopen(argv[4], "wb");
  if (out == nullptr) {
    std::perror("make_workload: open");
    return 1;
  }
  std::uint64_t state = 0x9E3779B97F4A7C15u;  // xorshift64: the same stream everywhere
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  std::vector<unsigned char> record(5 + 65536 + 2);
  for (std::uint64_t written = 0; written < total;) {
    const std::uint64_t payload = lo + next() % (hi - lo + 1);
    const std::size_t size = static_cast<std::size_t>(5 + payload + 2);
    const std::uint64_t noise = next();
    for (std::size_t i = 0; i < size; ++i) {
      record[i] = static_cast<unsigned char>((noise >> ((i % 8) * 8)) + i);
    }
    record[3] = static_cast<unsigned char>((payload - 1) & 0xFF);
    record[4] = static_cast<unsigned char>((payload - 1) >> 8);
    if (std::fwrite(record.data(), 1, size, out) != size) {
      std::perror("make_workload: write");
      return 1;
    }
    written += size;
  }
  if (std::fclose(out) != 0) {
    std::perror("make_workload: close");
    return 1;
  }
  return 0;
}
