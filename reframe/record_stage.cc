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

}  // namespace

// The state lives in locals: a pointer member updated after byte stores would
// have to be reloaded after each (the stores may alias it), which puts a
// store-to-load wait on the chain from one record to the next.
Staged StageSmall(const std::uint8_t* p, const std::uint8_t* limit, std::uint8_t* dst,
                  const std::uint8_t* bound) {
  std::size_t previous = SIZE_MAX;  // no length field holds this
  for (;;) {
    const std::size_t value = LengthValueAt(p);
    const std::size_t record_size = value + kInputOverValue;
    if (static_cast<std::size_t>(limit - p) < record_size || value >= kCopyLimit - 1 ||
        dst >= bound) {
      return {p, dst};
    }
    if (value == previous) {
      const Staged run =
          value < 16 ? StageRun<16>(p, limit, dst, bound) : StageRun<64>(p, limit, dst, bound);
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
