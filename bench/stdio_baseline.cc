// SPDX-License-Identifier: MIT
// The straightforward reading of the rules, kept as the benchmarks' baseline:
// fread and fwrite per field through stdio with its default buffering, and
// write results left unexamined, as that reading of the rules has it.
#include <cstdio>

int main() {
  static unsigned char payload[65536];
  unsigned char header[5];
  unsigned char trailer[2];
  const unsigned char marker = 0x01;
  while (std::fread(header, 1, 5, stdin) == 5) {
    const std::size_t size = header[3] + 256u * header[4] + 1u;
    if (std::fread(payload, 1, size, stdin) != size) break;
    if (std::fread(trailer, 1, 2, stdin) != 2) break;
    // NOLINTBEGIN(cert-err33-c)
    std::fwrite(&marker, 1, 1, stdout);
    std::fwrite(header, 1, 5, stdout);
    std::fwrite(trailer, 1, 2, stdout);
    std::fwrite(payload, 1, size, stdout);
    // NOLINTEND(cert-err33-c)
  }
  return 0;
}
