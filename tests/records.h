// SPDX-License-Identifier: MIT
// Record arithmetic and record builders for the tests, written apart from the
// library: the one place the tests spell out the length field.
#ifndef REFRAME_TESTS_RECORDS_H_
#define REFRAME_TESTS_RECORDS_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace reframe_test {

using Bytes = std::vector<std::uint8_t>;

// Bytes in an input record around its payload: 5 of header, 2 of trailer.
inline constexpr std::size_t kInputOverhead = 5 + 2;
// Bytes in an output record around its payload: marker, header, trailer.
inline constexpr std::size_t kOutputOverhead = 1 + 5 + 2;

// The payload size that a header announces: its length field (bytes 3 and 4,
// low byte first) plus one.
inline std::size_t PayloadSize(const std::uint8_t* header) {
  return std::size_t{header[3]} + 256 * std::size_t{header[4]} + 1;
}

// Size of the input record whose header starts at `header`.
inline std::size_t InputRecordSize(const std::uint8_t* header) {
  return PayloadSize(header) + kInputOverhead;
}

// Size of the output record that starts at `record` (its header follows the
// marker).
inline std::size_t OutputRecordSize(const std::uint8_t* record) {
  return PayloadSize(record + 1) + kOutputOverhead;
}

// Stores the length field for `payload_size` (1 to 65,536) at `field`.
inline void PutLengthField(std::uint8_t* field, std::size_t payload_size) {
  const std::size_t value = payload_size - 1;
  field[0] = static_cast<std::uint8_t>(value & 0xFF);
  field[1] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
}

// An input record from its literal parts; the header is given whole, so it
// may announce any size.
inline Bytes Record(std::initializer_list<std::uint8_t> header, const Bytes& payload,
                    std::initializer_list<std::uint8_t> trailer) {
  Bytes r(header);
  r.insert(r.end(), payload.begin(), payload.end());
  r.insert(r.end(), trailer);
  return r;
}

// An input record with lead bytes A1 01 1A, trailer 0D 0A and `payload_size`
// payload bytes of `payload_byte`.
inline Bytes FilledRecord(std::uint8_t payload_byte, std::size_t payload_size) {
  Bytes r(payload_size + kInputOverhead, payload_byte);
  r[0] = 0xA1;
  r[1] = 0x01;
  r[2] = 0x1A;
  PutLengthField(&r[3], payload_size);
  r[r.size() - 2] = 0x0D;
  r[r.size() - 1] = 0x0A;
  return r;
}

// The parts one after another.
inline Bytes Concat(const std::vector<Bytes>& parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The first `n` bytes of `b`.
inline Bytes Head(const Bytes& b, std::size_t n) {
  return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
}

// Length of the first `records` input records of `input`.
inline std::size_t PrefixOfRecords(const Bytes& input, std::uint64_t records) {
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < records; ++i) at += InputRecordSize(&input[at]);
  return at;
}

// Output records that `output` holds in full.
inline std::uint64_t CompleteOutputRecords(const Bytes& output) {
  std::uint64_t records = 0;
  for (std::size_t at = 0; output.size() - at >= kOutputOverhead;) {
    const std::size_t size = OutputRecordSize(&output[at]);
    if (output.size() - at < size) break;
    at += size;
    ++records;
  }
  return records;
}

}  // namespace reframe_test

#endif  // REFRAME_TESTS_RECORDS_H_
