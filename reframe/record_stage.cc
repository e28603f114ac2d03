// SPDX-License-Identifier: MIT
#include "reframe/record_stage.h"

#include <algorithm>
#include <cassert>

namespace reframe {
namespace {

// The length field as stored, for comparing two records' fields.
std::uint16_t LengthFieldAt(const std::uint8_t* record) {
  std::uint16_t field;
  std::memcpy(&field, record + 3, sizeof field);
  return field;
}

// The length field's value, the payload size minus one. Kept as a size_t and
// not incremented on its own, so that the next record's place is one add
// after the load.
std::size_t LengthValueAt(const std::uint8_t* record) {
  return static_cast<std::size_t>(record[3]) | (static_cast<std::size_t>(record[4]) << 8);
}

// The same, loaded as one 16-bit number where the host's byte order allows:
// the compiler then widens it in the load itself, which keeps the chain from
// one record to the next at one load and one add.
std::size_t LengthFieldValueAt(const std::uint8_t* record) {
  if constexpr (std::endian::native == std::endian::little) {
    return LengthFieldAt(record);
  } else {
    return LengthValueAt(record);
  }
}

// An input record and its output record are this much longer than the
// length field's value.
constexpr std::size_t kInputOverValue = kHeaderSize + 1 + kTrailerSize;
constexpr std::size_t kOutputOverValue = kOutputPrefixSize + 1;

// The output record of the complete input record at `record`, whose payload
// is under kCopyLimit, at `dst`. Payloads are copied in whole blocks, so
// reads and writes may run up to kBlock bytes past the record.
template <std::size_t kBlock>
inline void WriteRecord(std::uint8_t* dst, const std::uint8_t* record, std::size_t payload_size) {
  static_assert(kBlock <= kCopyBlock);
  WritePrefix(dst, record, payload_size);
  std::uint8_t* const out = dst + kOutputPrefixSize;
  const std::uint8_t* const payload = record + kHeaderSize;
  if (payload_size <= kBlock) [[likely]] {
    std::memcpy(out, payload, kBlock);
  } else {
    for (std::size_t i = 0; i < payload_size; i += kBlock / 2) {
      std::memcpy(out + i, payload + i, kBlock / 2);
    }
  }
}

// Stages the records from `p` on, the first of which is complete and has a
// payload under kCopyLimit, and all the complete records of the same size
// that follow it, while each starts below `bound`.
//
// Streams often hold such runs. Within one, the next record's place does not
// wait for its length field to load: the field is only compared, and the
// comparison is predicted.
template <std::size_t kBlock>
Staged StageRun(const std::uint8_t* p, const std::uint8_t* limit, std::uint8_t* dst,
                const std::uint8_t* bound) {
  const std::uint16_t field = LengthFieldAt(p);
  const std::size_t payload = payloadSizeAt(p);
  const std::size_t record_size = kHeaderSize + payload + kTrailerSize;
  const std::size_t output_size = kOutputPrefixSize + payload;
  // The records that are complete, and those that start below `bound`, at
  // most: counted once, so that each record tests only its length field.
  const std::size_t complete = static_cast<std::size_t>(limit - p) / record_size;
  const std::size_t room = (static_cast<std::size_t>(bound - dst) + output_size - 1) / output_size;
  const std::uint8_t* const stop = p + std::min(complete, room) * record_size;
  do {
    assert(dst < bound);
    WriteRecord<kBlock>(dst, p, payload);
    dst += output_size;
    p += record_size;
  } while (p != stop && LengthFieldAt(p) == field);
  return {p, dst};
}

// Stages the run of records of 1 to kMaxShortPayload payload bytes from `p`
// on, as StageRun does, with `copier`.
Staged StageShortRun(const std::uint8_t* p, const std::uint8_t* limit, std::uint8_t* dst,
                     const std::uint8_t* bound, RunCopier copier) {
  const std::size_t record_size = kHeaderSize + payloadSizeAt(p) + kTrailerSize;
  const std::size_t copied = CopyShortRun(copier, p, limit, dst, bound);
  return {p + copied * record_size, dst + copied * (record_size + 1)};
}

// The largest input record StageSmall stages.
constexpr std::size_t kMaxSmallRecord = kHeaderSize + (kCopyLimit - 1) + kTrailerSize;

// Stages records from `p` on while each starts below `end` and its payload is
// under kCopyLimit, and stops before a third record of one size in a row (two
// of one size are staged here; a longer run goes to a run copier).
// `previous` carries the length field's value of the record before `p` in,
// and that of the last record staged out. Every record that starts below `end` is
// complete and is staged below the caller's bound, so the loop tests neither:
// it is the chain of length fields, one load and one add per record, with
// the copies beside it.
[[gnu::noinline]] Staged StageFree(const std::uint8_t* p, const std::uint8_t* end,
                                   std::uint8_t* dst, std::size_t& previous) {
  std::size_t last = previous;
  do {
    const std::size_t value = LengthFieldValueAt(p);
    if (value >= kCopyLimit - 1) break;
    // Two records of one size in a row are common in a stream of varied
    // sizes, and are staged here; a third starts a run. The next header
    // lies at most kHeaderSize bytes past the input, in its slack: what it
    // says only chooses the path that tests the record in full.
    if (value == last && LengthValueAt(p + value + kInputOverValue) == value) [[unlikely]] {
      break;
    }
    WriteRecord<64>(dst, p, value + 1);
    dst += value + kOutputOverValue;
    p += value + kInputOverValue;
    last = value;
  } while (p < end);
  previous = last;
  return {p, dst};
}

}  // namespace

// The state lives in locals: a pointer member updated after byte stores would
// have to be reloaded after each (the stores may alias it), which puts a
// store-to-load wait on the chain from one record to the next.
Staged StageSmall(const std::uint8_t* p, const std::uint8_t* limit, std::uint8_t* dst,
                  const std::uint8_t* bound, RunCopier copier) {
  std::size_t previous = SIZE_MAX;  // no length field holds this
  for (;;) {
    // Far from both ends, the records that start in the next `free` bytes
    // of input are complete, and staged below `bound`: an output record is
    // one byte longer than its input record of at least 8 bytes, so they
    // take at most 9/8 of those bytes.
    const auto in = static_cast<std::size_t>(limit - p);
    const std::size_t out = dst < bound ? static_cast<std::size_t>(bound - dst) : 0;
    const std::size_t free =
        std::min(in > kMaxSmallRecord ? in - kMaxSmallRecord + 1 : 0, out / 9 * 8);
    if (free > 0) {
      const Staged staged = StageFree(p, p + free, dst, previous);
      p = staged.p;
      dst = staged.dst;
    }
    // One record, tested in full.
    const std::size_t value = LengthValueAt(p);
    const std::size_t record_size = value + kInputOverValue;
    if (static_cast<std::size_t>(limit - p) < record_size || value >= kCopyLimit - 1 ||
        dst >= bound) {
      return {p, dst};
    }
    if (value == previous) {
      // The size repeats: a run of records of one size.
      const Staged run = value < kMaxShortPayload ? StageShortRun(p, limit, dst, bound, copier)
                         : value < 16             ? StageRun<16>(p, limit, dst, bound)
                                                  : StageRun<64>(p, limit, dst, bound);
      p = run.p;
      dst = run.dst;
      previous = SIZE_MAX;
      continue;
    }
    WriteRecord<64>(dst, p, value + 1);
    dst += value + kOutputOverValue;
    p += record_size;
    previous = value;
  }
}

}  // namespace reframe
