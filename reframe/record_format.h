// SPDX-License-Identifier: MIT
// Layouts of the input and output records, and the few facts about them that
// the rest of the program reads: where a record's length field is, what size
// it announces, and what an output record holds ahead of its payload.
//
// Input record:  header (5) | payload (P) | trailer (2)
// Output record: marker (1) | header (5)  | trailer (2) | payload (P)
//
// The header's last two bytes hold P - 1 as a little-endian 16-bit number, so
// P runs from 1 to 65,536 and an empty payload cannot occur. No other field is
// interpreted; every byte is carried unchanged.
#ifndef REFRAME_RECORD_FORMAT_H_
#define REFRAME_RECORD_FORMAT_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace reframe {

struct RecordHeader {
  std::uint8_t leadBytes[3];    // opaque
  std::uint8_t lengthField[2];  // payload size minus one, low byte first
};
static_assert(sizeof(RecordHeader) == 5);

struct RecordTrailer {
  std::uint8_t bytes[2];  // opaque
};
static_assert(sizeof(RecordTrailer) == 2);

inline constexpr std::uint8_t kRecordMarker = 0x01;
inline constexpr std::size_t kHeaderSize = sizeof(RecordHeader);
inline constexpr std::size_t kTrailerSize = sizeof(RecordTrailer);
inline constexpr std::size_t kMaxPayloadSize = 65536;
// Marker, header and trailer: what an output record holds besides its payload.
inline constexpr std::size_t kOutputPrefixSize = 1 + kHeaderSize + kTrailerSize;
inline constexpr std::size_t kMinInputRecordSize = kHeaderSize + 1 + kTrailerSize;
inline constexpr std::size_t kMaxInputRecordSize = kHeaderSize + kMaxPayloadSize + kTrailerSize;
// Where the length field starts in a header.
inline constexpr std::size_t kLengthFieldOffset = offsetof(RecordHeader, lengthField);

// The value of the two length-field bytes at `field`: the payload size minus
// one, 0 to 65,535. Where the host is little-endian this is one 16-bit load,
// which the compiler widens in the load itself, so that the chain from one
// record's length field to the next record's place is one load and one add.
// Elsewhere, and in constant expressions, the bytes are assembled one by one.
constexpr std::size_t LengthFieldValue(const std::uint8_t* field) {
  if (std::endian::native == std::endian::little && !std::is_constant_evaluated()) {
    std::uint16_t value;
    std::memcpy(&value, field, sizeof value);
    return value;
  }
  return static_cast<std::size_t>(field[0]) | (static_cast<std::size_t>(field[1]) << 8);
}

// The length field's value of the record whose header starts at `record`.
constexpr std::size_t LengthFieldAt(const std::uint8_t* record) {
  return LengthFieldValue(record + kLengthFieldOffset);
}

// The payload size, 1 to 65,536, that the header at `record` announces.
constexpr std::size_t PayloadSizeAt(const std::uint8_t* record) {
  return LengthFieldAt(record) + 1;
}

// The payload size that `header` announces; never 0.
constexpr std::uint32_t payloadSize(const RecordHeader& header) {
  return static_cast<std::uint32_t>(LengthFieldValue(header.lengthField) + 1);
}

// Writes the first kOutputPrefixSize bytes of the output record of the
// complete input record at `record` to `dst`: marker, header and trailer.
inline void WritePrefix(std::uint8_t* dst, const std::uint8_t* record, std::size_t payload_size) {
  if constexpr (std::endian::native == std::endian::little) {
    // One store instead of three. The record is at least 8 bytes long.
    static_assert(kMinInputRecordSize >= sizeof(std::uint64_t));
    std::uint64_t head;
    std::memcpy(&head, record, sizeof head);
    std::uint16_t trailer;
    std::memcpy(&trailer, record + kHeaderSize + payload_size, sizeof trailer);
    const std::uint64_t prefix =
        kRecordMarker | ((head << 8) & 0x0000'FFFF'FFFF'FF00U) | (std::uint64_t{trailer} << 48);
    std::memcpy(dst, &prefix, sizeof prefix);
  } else {
    dst[0] = kRecordMarker;
    std::memcpy(dst + 1, record, kHeaderSize);
    std::memcpy(dst + 1 + kHeaderSize, record + kHeaderSize + payload_size, kTrailerSize);
  }
}

}  // namespace reframe

#endif  // REFRAME_RECORD_FORMAT_H_
