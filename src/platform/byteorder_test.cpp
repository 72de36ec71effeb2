#include "platform/byteorder.h"

#include <gtest/gtest.h>

#include <vector>

namespace torvex {
namespace {

// The file's bytes 01 02 03 ... mean the same number on every host; a load
// or store in host order fails here on a big-endian one.
TEST(ByteOrderTest, FileBytesAndNumbersMatchOnEveryHost) {
  const uint8_t file[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
  EXPECT_EQ(LoadU16LE(file), 0x0201u);
  EXPECT_EQ(LoadU32LE(file), 0x04030201u);
  EXPECT_EQ(LoadU64LE(file), 0x8807060504030201u);
  EXPECT_EQ(LoadU16LE(file + 1), 0x0302u);  // no alignment needed
  EXPECT_EQ(LoadI32LE(file), 0x04030201);
  EXPECT_EQ(LoadI32LE(file + 4),
            -2012805627);  // 88 07 06 05: the top bit is the sign

  struct Case {
    size_t width;
    uint64_t value;
  } cases[] = {{2, 0x0201}, {4, 0x04030201}, {8, 0x8807060504030201}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    uint8_t out[9] = {};
    out[c.width] = 0xEE;  // the byte after the field stays
    if (c.width == 2) StoreU16LE(out, static_cast<uint16_t>(c.value));
    if (c.width == 4) StoreU32LE(out, static_cast<uint32_t>(c.value));
    if (c.width == 8) StoreU64LE(out, c.value);
    EXPECT_EQ(std::vector<uint8_t>(out, out + c.width),
              std::vector<uint8_t>(file, file + c.width));
    EXPECT_EQ(out[c.width], 0xEE);
  }
}

TEST(ByteOrderTest, WordFieldKeepsFileOrderInMemory) {
  WordLE w = 1;
  EXPECT_EQ(w.bytes[0], 0x01);
  EXPECT_EQ(w.bytes[1], 0x00);
  w = 0xABCD;
  EXPECT_EQ(w.bytes[0], 0xCD);
  EXPECT_EQ(w.bytes[1], 0xAB);
  EXPECT_EQ(static_cast<uint16_t>(w), 0xABCD);
  EXPECT_EQ(WordLE{}, 0);
}

}  // namespace
}  // namespace torvex
