// SPDX-License-Identifier: MIT
#include "reframe/record_stage.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "reframe/record_format.h"
#include "reframe/run_copy.h"

namespace reframe {
namespace {

// An input record and its output record are this much longer than their
// length field's value. The value is kept as it is loaded and not made a size
// on its own, so that the next record's place is one add after the load.
constexpr std::size_t kInputRecordOverField = kHeaderSize + 1 + kTrailerSize;
constexpr std::size_t kOutputRecordOverField = kOutputPrefixSize + 1;

// The output record of the complete input record at `record`, whose payload
// is under kCopyLimit, at `dst`. Payloads are copied in whole blocks, so
// reads and writes may run up to kBlock bytes past the record.
template <std::size_t kBlock>
inline void WriteRecord(std::uint8_t* dst, const std::uint8_t* record, std::size_t payload_size) {
  static_assert(kBlock <= kCopyBlock);
  static_assert(kHeaderSize + kBlock <= kMinInputRecordSize + kCopyBlock,
                "a block read from a payload of at least one byte ends within the input's slack");
  static_assert(kOutputPrefixSize + kBlock <= kMaxStagedRecord &&
                    kOutputPrefixSize + (kCopyLimit - 1) + kBlock / 2 <= kMaxStagedRecord,
                "block writes from a record that starts below the bound stay in the stage's slack");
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
  const std::size_t field = LengthFieldAt(p);
  const std::size_t payload = field + 1;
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
  const std::size_t record_size = kHeaderSize + PayloadSizeAt(p) + kTrailerSize;
  const std::size_t copied = CopyShortRun(copier, p, limit, dst, bound);
  return {p + copied * record_size, dst + copied * (record_size + 1)};
}

// The largest input record StageSmall stages.
constexpr std::size_t kMaxSmallRecord = kHeaderSize + (kCopyLimit - 1) + kTrailerSize;

// Stages records from `p` on while each starts below `end` and its payload is
// under kCopyLimit, and stops before a third record of one size in a row (two
// of one size are staged here; a longer run goes to a run copier).
// `previous` carries the length field's value of the record before `p` in,
// and that of the last record staged out. The caller has made sure that every
// record that starts below `end` is complete and is staged below its bound,
// so this loop checks neither: it is the chain of length fields, one load and
// one add per record, with the copies beside it.
[[gnu::noinline]] Staged StageUnchecked(const std::uint8_t* p, const std::uint8_t* end,
                                        std::uint8_t* dst, std::size_t& previous) {
  std::size_t last = previous;
  do {
    const std::size_t value = LengthFieldAt(p);
    if (value >= kCopyLimit - 1) break;
    // Two records of one size in a row are common in a stream of varied
    // sizes, and are staged here; a third starts a run. The next header
    // lies at most kHeaderSize bytes past the input, in its slack: what it
    // says only chooses the path that tests the record in full.
    if (value == last && LengthFieldAt(p + value + kInputRecordOverField) == value) [[unlikely]] {
      break;
    }
    WriteRecord<64>(dst, p, value + 1);
    dst += value + kOutputRecordOverField;
    p += value + kInputRecordOverField;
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
    // Far from both ends, the records that start in the next `unchecked`
    // bytes of input are complete, and staged below `bound`: an output
    // record is one byte longer than its input record of at least 8 bytes,
    // so they take at most 9/8 of those bytes.
    const auto in = static_cast<std::size_t>(limit - p);
    const std::size_t out = dst < bound ? static_cast<std::size_t>(bound - dst) : 0;
    static_assert(kMinInputRecordSize == 8, "the 9/8 above");
    const std::size_t unchecked =
        std::min(in > kMaxSmallRecord ? in - kMaxSmallRecord + 1 : 0, out / 9 * 8);
    if (unchecked > 0) {
      const Staged staged = StageUnchecked(p, p + unchecked, dst, previous);
      p = staged.input_next;
      dst = staged.output_end;
    }
    // One record, tested in full. At the end of the input this reads the
    // defined bytes past `limit`.
    const std::size_t value = LengthFieldAt(p);
    const std::size_t record_size = value + kInputRecordOverField;
    if (static_cast<std::size_t>(limit - p) < record_size || value >= kCopyLimit - 1 ||
        dst >= bound) {
      return {p, dst};
    }
    if (value == previous) {
      // The size repeats: a run of records of one size.
      const Staged run = value < kMaxShortPayload ? StageShortRun(p, limit, dst, bound, copier)
                         : value < 16             ? StageRun<16>(p, limit, dst, bound)
                                                  : StageRun<64>(p, limit, dst, bound);
      p = run.input_next;
      dst = run.output_end;
      previous = SIZE_MAX;
      continue;
    }
    WriteRecord<64>(dst, p, value + 1);
    dst += value + kOutputRecordOverField;
    p += record_size;
    previous = value;
  }
}

}  // namespace reframe
