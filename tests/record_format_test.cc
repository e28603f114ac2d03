// SPDX-License-Identifier: MIT
#include "reframe/record_format.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace reframe {
namespace {

// CI runs this on a big-endian host (s390x under QEMU) as well as on
// little-endian ones: passing there proves that sizes are assembled from
// single bytes, not read as a 16-bit word in the host's order. The core's
// tests run there too, and cover its byte-wise path for the output prefix.
TEST(RecordFormatTest, PayloadSizeIsLengthFieldPlusOneLittleEndianOnAnyHost) {
  struct Case {
    std::uint8_t low, high;
    std::uint32_t size;
  };
  const Case cases[] = {
      {0x00, 0x00, 1},   {0x01, 0x00, 2},     {0xFF, 0x00, 256},   {0x00, 0x01, 257},
      {0x02, 0x01, 259}, {0xFE, 0xFF, 65535}, {0xFF, 0xFF, 65536}, {0x34, 0x12, 0x1235},
  };
  for (const Case& c : cases) {
    const RecordHeader header{{0xAA, 0xBB, 0xCC}, {c.low, c.high}};
    EXPECT_EQ(payloadSize(header), c.size) << int{c.low} << "," << int{c.high};
    const std::uint8_t bytes[] = {0x01, 0x01, 0x01, c.low, c.high};
    EXPECT_EQ(PayloadSizeAt(bytes), c.size);
  }
}

// Usable in constant expressions too.
static_assert(payloadSize(RecordHeader{{0, 0, 0}, {0x02, 0x01}}) == 259);
static_assert(payloadSize(RecordHeader{{0, 0, 0}, {0xFF, 0xFF}}) == 65536);

TEST(RecordFormatTest, LeadBytesDoNotAffectSize) {
  for (int b = 0; b < 256; ++b) {
    const auto v = static_cast<std::uint8_t>(b);
    const std::uint8_t bytes[] = {v, v, v, 0x02, 0x01};
    EXPECT_EQ(PayloadSizeAt(bytes), 259u);
  }
}

TEST(RecordFormatTest, SizesMatchLayouts) {
  EXPECT_EQ(kHeaderSize, 5u);
  EXPECT_EQ(kTrailerSize, 2u);
  EXPECT_EQ(kOutputPrefixSize, 8u);
  EXPECT_EQ(kMaxInputRecordSize, 65543u);
  EXPECT_EQ(kRecordMarker, 0x01);
}

}  // namespace
}  // namespace reframe
