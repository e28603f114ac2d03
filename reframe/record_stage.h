// SPDX-License-Identifier: MIT
// Record staging: output records of small payloads, built in a staging
// buffer from complete input records parsed in place.
#ifndef REFRAME_RECORD_STAGE_H_
#define REFRAME_RECORD_STAGE_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "reframe/record_format.h"
#include "reframe/run_copy.h"

namespace reframe {

// Payloads under this size are staged; larger ones are written from the
// input buffer, with only their prefix staged.
inline constexpr std::size_t kCopyLimit = 512;
// Staged payloads are copied in whole blocks of up to this size, so copies may
// read and write up to this much past a record: both buffers carry that slack.
inline constexpr std::size_t kCopyBlock = 64;
// The most a staged record may occupy past the staging bound, block overrun
// included.
inline constexpr std::size_t kMaxStagedRecord = kOutputPrefixSize + kCopyLimit + kCopyBlock;

// Marker, header and trailer of the complete input record at `record`: the
// first 8 bytes of its output record, at `dst`.
inline void WritePrefix(std::uint8_t* dst, const std::uint8_t* record, std::size_t payload_size) {
  if constexpr (std::endian::native == std::endian::little) {
    // One store instead of three. The record is at least 8 bytes long.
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

// Where staging stopped: the first input byte not staged, and the end of the
// staged output.
struct Staged {
  const std::uint8_t* p;
  std::uint8_t* dst;
};

// Stages the output records of the complete input records from `p` on, while
// their payloads are under kCopyLimit, into `dst`. `limit` ends the input.
//
// The first record at `p` is complete with a payload under kCopyLimit, and
// `dst` is below `bound`. Every record staged starts below `bound`; staging
// stops at the first record that would start at or past it. A record may end
// up to kMaxStagedRecord bytes past `bound`, and reads of the input may run up
// to kCopyBlock bytes past `limit`.
// Runs of records of up to kMaxShortPayload payload bytes are copied with
// `copier`, which must be one that CanRun().
Staged StageSmall(const std::uint8_t* p, const std::uint8_t* limit, std::uint8_t* dst,
                  const std::uint8_t* bound, RunCopier copier);

inline Staged StageSmall(const std::uint8_t* p, const std::uint8_t* limit, std::uint8_t* dst,
                         const std::uint8_t* bound) {
  return StageSmall(p, limit, dst, bound, BestRunCopier());
}

// The records that a StageSmall from `from` into `from_dst` staged, ending at
// `to`. Every output record is one byte longer than its input record, so the
// bytes staged less the bytes consumed count them, with no counter in the
// staging loop.
inline std::uint64_t StagedRecords(const std::uint8_t* from, const std::uint8_t* from_dst,
                                   const Staged& to) {
  return static_cast<std::uint64_t>((to.dst - from_dst) - (to.p - from));
}

}  // namespace reframe

#endif  // REFRAME_RECORD_STAGE_H_
