// SPDX-License-Identifier: MIT
#include "reframe/run_copy.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "reframe/check.h"
#include "reframe/record_format.h"

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__aarch64__) && defined(__AARCH64EL__)
#include <arm_neon.h>
#endif

namespace reframe {
namespace {

// The shuffles serve the vector copiers; the NEON lanes are laid out for a
// little-endian processor.
#if defined(__x86_64__) || (defined(__aarch64__) && defined(__AARCH64EL__))
using Shuffle = std::array<std::uint8_t, kShortRunSpan>;

// For each payload size from 1 to kMaxShortPayload, where each byte of the
// output record comes from in the input record; 0x80 gives a zero byte, as
// the marker's place does before the marker is added.
constexpr std::array<Shuffle, kMaxShortPayload> MakeShuffles() {
  std::array<Shuffle, kMaxShortPayload> shuffles{};
  for (std::size_t payload = 1; payload <= kMaxShortPayload; ++payload) {
    Shuffle& s = shuffles[payload - 1];
    for (std::uint8_t& from : s) from = 0x80;
    for (std::size_t i = 0; i < kHeaderSize; ++i) s[1 + i] = static_cast<std::uint8_t>(i);
    for (std::size_t i = 0; i < kTrailerSize; ++i) {
      s[1 + kHeaderSize + i] = static_cast<std::uint8_t>(kHeaderSize + payload + i);
    }
    for (std::size_t i = 0; i < payload; ++i) {
      s[kOutputPrefixSize + i] = static_cast<std::uint8_t>(kHeaderSize + i);
    }
  }
  return shuffles;
}

constexpr std::array<Shuffle, kMaxShortPayload> kShuffles = MakeShuffles();

// Byte 0 of an output record.
constexpr Shuffle kMarker = {kRecordMarker};

// The bytes of the length field in the low 64 bits of a 16-byte vector
// (little-endian lanes), for the vector paths' comparisons.
constexpr std::uint64_t kLengthFieldBits = std::uint64_t{0xFFFF} << 24;
#endif

// Where a run may go: each record it copies ends by `limit` and has its
// output start below `bound`.
struct RunRoom {
  const std::uint8_t* limit;
  const std::uint8_t* bound;
  std::size_t record_size;
  std::size_t output_size;
  // Whether the next `n` records, from `p` and `dst` on, fit.
  bool Fits(const std::uint8_t* p, const std::uint8_t* dst, std::size_t n) const {
    return static_cast<std::size_t>(limit - p) >= n * record_size &&
           bound - dst > static_cast<std::ptrdiff_t>((n - 1) * output_size);
  }
};

std::size_t CopyPortable(const std::uint8_t* p, std::uint8_t* dst, const RunRoom& room) {
  const std::size_t record_size = room.record_size;
  const std::size_t payload = record_size - kHeaderSize - kTrailerSize;
  const std::size_t field = LengthFieldAt(p);
  std::size_t i = 0;
  do {
    WritePrefix(dst, p, payload);
    std::memcpy(dst + kOutputPrefixSize, p + kHeaderSize, kMaxShortPayload);
    dst += record_size + 1;
    p += record_size;
    ++i;
  } while (room.Fits(p, dst, 1) && LengthFieldAt(p) == field);
  return i;
}

#if defined(__x86_64__)

__attribute__((target("ssse3"))) __m128i Load16(const std::uint8_t* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

__attribute__((target("ssse3"))) void Store16(std::uint8_t* at, __m128i bytes) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(at), bytes);
}

// The output record of the input record `record`.
__attribute__((target("ssse3"))) __m128i Reframe16(__m128i record, __m128i shuffle,
                                                   __m128i marker) {
  return _mm_or_si128(_mm_shuffle_epi8(record, shuffle), marker);
}

// Whether `same`, a byte comparison with the run's first record, holds the
// length field equal.
__attribute__((target("ssse3"))) bool FieldSame(__m128i same) {
  return (static_cast<std::uint64_t>(_mm_cvtsi128_si64(same)) & kLengthFieldBits) ==
         kLengthFieldBits;
}

__attribute__((target("ssse3"))) std::size_t CopySsse3(const std::uint8_t* p, std::uint8_t* dst,
                                                       const RunRoom& room) {
  const std::size_t record_size = room.record_size;
  const std::size_t payload = record_size - kHeaderSize - kTrailerSize;
  const __m128i shuffle = Load16(kShuffles[payload - 1].data());
  const __m128i marker = Load16(kMarker.data());
  const __m128i first = Load16(p);
  const std::size_t output_size = record_size + 1;
  std::size_t i = 0;
  // Four records at a time while all four belong to the run.
  for (; room.Fits(p, dst, 4); i += 4) {
    const __m128i a = Load16(p);
    const __m128i b = Load16(p + record_size);
    const __m128i c = Load16(p + 2 * record_size);
    const __m128i d = Load16(p + 3 * record_size);
    const __m128i same =
        _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, first)),
                      _mm_and_si128(_mm_cmpeq_epi8(c, first), _mm_cmpeq_epi8(d, first)));
    if (!FieldSame(same)) break;
    Store16(dst, Reframe16(a, shuffle, marker));
    Store16(dst + output_size, Reframe16(b, shuffle, marker));
    Store16(dst + 2 * output_size, Reframe16(c, shuffle, marker));
    Store16(dst + 3 * output_size, Reframe16(d, shuffle, marker));
    p += 4 * record_size;
    dst += 4 * output_size;
  }
  for (; room.Fits(p, dst, 1); ++i) {
    const __m128i a = Load16(p);
    if (!FieldSame(_mm_cmpeq_epi8(a, first))) break;
    Store16(dst, Reframe16(a, shuffle, marker));
    p += record_size;
    dst += output_size;
  }
  return i;
}

// Two records, at `at` and `second`, one in each 16-byte lane.
__attribute__((target("avx2"))) __m256i Load2x16(const std::uint8_t* at,
                                                 const std::uint8_t* second) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(Load16(at)), Load16(second), 1);
}

__attribute__((target("avx2"))) __m256i Reframe32(__m256i records, __m256i shuffle,
                                                  __m256i marker) {
  return _mm256_or_si256(_mm256_shuffle_epi8(records, shuffle), marker);
}

__attribute__((target("avx2"))) void Store32(std::uint8_t* at, __m256i bytes) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), bytes);
}

// The output records of the two input records in `records`, at `at` and
// `second`.
__attribute__((target("avx2"))) void Store2x16(std::uint8_t* at, std::uint8_t* second,
                                               __m256i records, __m256i shuffle, __m256i marker) {
  const __m256i out = Reframe32(records, shuffle, marker);
  Store16(at, _mm256_castsi256_si128(out));
  Store16(second, _mm256_extracti128_si256(out, 1));
}

// Eight input records from `p` on, `r` bytes apart, two to a vector, and
// whether all eight carry the run's length field (`first` in both lanes).
struct EightRecords {
  __m256i a, b, c, d;
  bool in_run;
};

__attribute__((target("avx2"), always_inline)) inline EightRecords LoadEight(const std::uint8_t* p,
                                                                             std::size_t r,
                                                                             __m256i first) {
  // The length field's bytes in both lanes of a byte mask.
  constexpr std::uint32_t kBothFields = 0x18 | (0x18 << 16);
  EightRecords e;
  e.a = Load2x16(p, p + r);
  e.b = Load2x16(p + 2 * r, p + 3 * r);
  e.c = Load2x16(p + 4 * r, p + 5 * r);
  e.d = Load2x16(p + 6 * r, p + 7 * r);
  const __m256i same = _mm256_and_si256(
      _mm256_and_si256(_mm256_cmpeq_epi8(e.a, first), _mm256_cmpeq_epi8(e.b, first)),
      _mm256_and_si256(_mm256_cmpeq_epi8(e.c, first), _mm256_cmpeq_epi8(e.d, first)));
  e.in_run = (static_cast<std::uint32_t>(_mm256_movemask_epi8(same)) & kBothFields) == kBothFields;
  return e;
}

__attribute__((target("avx2"))) std::size_t CopyAvx2(const std::uint8_t* p, std::uint8_t* dst,
                                                     const RunRoom& room) {
  const std::size_t record_size = room.record_size;
  const std::size_t payload = record_size - kHeaderSize - kTrailerSize;
  const __m128i shuffle1 = Load16(kShuffles[payload - 1].data());
  const __m128i marker1 = Load16(kMarker.data());
  const __m128i first1 = Load16(p);
  const __m256i shuffle = _mm256_broadcastsi128_si256(shuffle1);
  const __m256i marker = _mm256_broadcastsi128_si256(marker1);
  const __m256i first = _mm256_broadcastsi128_si256(first1);
  const std::size_t r = record_size;
  const std::size_t o = record_size + 1;
  std::size_t i = 0;
  if (o == kShortRunSpan) {
    // Output records of 16 bytes: two make one 32-byte store.
    for (; room.Fits(p, dst, 8); i += 8) {
      const EightRecords e = LoadEight(p, r, first);
      if (!e.in_run) break;
      Store32(dst, Reframe32(e.a, shuffle, marker));
      Store32(dst + 32, Reframe32(e.b, shuffle, marker));
      Store32(dst + 64, Reframe32(e.c, shuffle, marker));
      Store32(dst + 96, Reframe32(e.d, shuffle, marker));
      p += 8 * r;
      dst += 8 * o;
    }
  }
  // Eight records at a time while all eight belong to the run.
  for (; room.Fits(p, dst, 8); i += 8) {
    const EightRecords e = LoadEight(p, r, first);
    if (!e.in_run) break;
    Store2x16(dst, dst + o, e.a, shuffle, marker);
    Store2x16(dst + 2 * o, dst + 3 * o, e.b, shuffle, marker);
    Store2x16(dst + 4 * o, dst + 5 * o, e.c, shuffle, marker);
    Store2x16(dst + 6 * o, dst + 7 * o, e.d, shuffle, marker);
    p += 8 * r;
    dst += 8 * o;
  }
  // The rest one at a time.
  for (; room.Fits(p, dst, 1); ++i) {
    const __m128i a = Load16(p);
    if (!FieldSame(_mm_cmpeq_epi8(a, first1))) break;
    Store16(dst, Reframe16(a, shuffle1, marker1));
    p += r;
    dst += o;
  }
  return i;
}

#elif defined(__aarch64__) && defined(__AARCH64EL__)

uint8x16_t Reframe16(uint8x16_t record, uint8x16_t shuffle, uint8x16_t marker) {
  // Indices of 0x80 are out of the table: those bytes come out zero.
  return vorrq_u8(vqtbl1q_u8(record, shuffle), marker);
}

bool FieldSame(uint8x16_t same) {
  return (vgetq_lane_u64(vreinterpretq_u64_u8(same), 0) & kLengthFieldBits) == kLengthFieldBits;
}

std::size_t CopyNeon(const std::uint8_t* p, std::uint8_t* dst, const RunRoom& room) {
  const std::size_t record_size = room.record_size;
  const std::size_t payload = record_size - kHeaderSize - kTrailerSize;
  const uint8x16_t shuffle = vld1q_u8(kShuffles[payload - 1].data());
  const uint8x16_t marker = vld1q_u8(kMarker.data());
  const uint8x16_t first = vld1q_u8(p);
  const std::size_t output_size = record_size + 1;
  std::size_t i = 0;
  for (; room.Fits(p, dst, 4); i += 4) {
    const uint8x16_t a = vld1q_u8(p);
    const uint8x16_t b = vld1q_u8(p + record_size);
    const uint8x16_t c = vld1q_u8(p + 2 * record_size);
    const uint8x16_t d = vld1q_u8(p + 3 * record_size);
    const uint8x16_t same = vandq_u8(vandq_u8(vceqq_u8(a, first), vceqq_u8(b, first)),
                                     vandq_u8(vceqq_u8(c, first), vceqq_u8(d, first)));
    if (!FieldSame(same)) break;
    vst1q_u8(dst, Reframe16(a, shuffle, marker));
    vst1q_u8(dst + output_size, Reframe16(b, shuffle, marker));
    vst1q_u8(dst + 2 * output_size, Reframe16(c, shuffle, marker));
    vst1q_u8(dst + 3 * output_size, Reframe16(d, shuffle, marker));
    p += 4 * record_size;
    dst += 4 * output_size;
  }
  for (; room.Fits(p, dst, 1); ++i) {
    const uint8x16_t a = vld1q_u8(p);
    if (!FieldSame(vceqq_u8(a, first))) break;
    vst1q_u8(dst, Reframe16(a, shuffle, marker));
    p += record_size;
    dst += output_size;
  }
  return i;
}

#endif

RunCopier FindBestRunCopier() {
  for (const RunCopier copier : {RunCopier::kNeon, RunCopier::kAvx2, RunCopier::kSsse3}) {
    if (CanRun(copier)) return copier;
  }
  return RunCopier::kPortable;
}

}  // namespace

bool CanRun(RunCopier copier) {
  switch (copier) {
    case RunCopier::kPortable:
      return true;
    case RunCopier::kSsse3:
#if defined(__x86_64__)
      return __builtin_cpu_supports("ssse3");
#else
      return false;
#endif
    case RunCopier::kAvx2:
#if defined(__x86_64__)
      return __builtin_cpu_supports("avx2");
#else
      return false;
#endif
    case RunCopier::kNeon:
#if defined(__aarch64__) && defined(__AARCH64EL__)
      return true;
#else
      return false;
#endif
  }
  return false;  // not a RunCopier at all
}

RunCopier BestRunCopier() {
  static const RunCopier best = FindBestRunCopier();
  return best;
}

std::size_t CopyShortRun(RunCopier copier, const std::uint8_t* p, const std::uint8_t* limit,
                         std::uint8_t* dst, const std::uint8_t* bound) {
  const std::size_t record_size = kHeaderSize + PayloadSizeAt(p) + kTrailerSize;
  const RunRoom room = {limit, bound, record_size, record_size + 1};
  switch (copier) {
    case RunCopier::kPortable:
      return CopyPortable(p, dst, room);
    case RunCopier::kSsse3:
#if defined(__x86_64__)
      return CopySsse3(p, dst, room);
#else
      break;
#endif
    case RunCopier::kAvx2:
#if defined(__x86_64__)
      return CopyAvx2(p, dst, room);
#else
      break;
#endif
    case RunCopier::kNeon:
#if defined(__aarch64__) && defined(__AARCH64EL__)
      return CopyNeon(p, dst, room);
#else
      break;
#endif
  }
  // A copier that this build has no code for: running another in its place
  // would hide the caller's mistake.
  CheckFailed("a run copier that this build cannot run was asked for");
}

}  // namespace reframe
