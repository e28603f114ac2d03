// SPDX-License-Identifier: MIT
// Layouts of the input and output records.
//
// Input record:  header (5) | payload (P) | trailer (2)
// Output record: marker (1) | header (5)  | trailer (2) | payload (P)
//
// The header's last two bytes hold P - 1 as a little-endian 16-bit number, so
// P runs from 1 to 65,536 and an empty payload cannot occur. No other field is
// interpreted; every byte is carried unchanged.
#ifndef REFRAME_RECORD_FORMAT_H_
#define REFRAME_RECORD_FORMAT_H_

#include <cstddef>
#include <cstdint>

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
inline constexpr std::size_t kMaxInputRecordSize = kHeaderSize + kMaxPayloadSize + kTrailerSize;

// The payload size announced by a length field's low and high byte: 1 to
// 65,536, assembled byte by byte so that the host's byte order does not matter.
constexpr std::uint32_t payloadSize(std::uint8_t low, std::uint8_t high) {
  return (static_cast<std::uint32_t>(low) | (static_cast<std::uint32_t>(high) << 8)) + 1;
}

constexpr std::uint32_t payloadSize(const RecordHeader& header) {
  return payloadSize(header.lengthField[0], header.lengthField[1]);
}

// The same, for a header that starts at `header` in a byte buffer.
constexpr std::uint32_t payloadSizeAt(const std::uint8_t* header) {
  return payloadSize(header[3], header[4]);
}

}  // namespace reframe

#endif  // REFRAME_RECORD_FORMAT_H_
