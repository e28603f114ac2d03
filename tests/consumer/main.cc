// SPDX-License-Identifier: MIT
// Drives the installed filter core in memory: one record in, its output
// record checked byte for byte. Built twice: with the library linked into
// the program, and with it linked into a shared object the program uses.
#include <cstdio>

#include "one_record.h"

int main() {
  const bool ok = OneRecordReframed();
  std::printf("consumer: %s\n", ok ? "output record as expected" : "WRONG output record");
  return ok ? 0 : 1;
}
