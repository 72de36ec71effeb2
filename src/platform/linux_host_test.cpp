#include "platform/linux_host.h"

#include <gtest/gtest.h>

namespace torvex {
namespace {

// A wait's first phase polls a clock until its value changes: each clock
// read right after another of the same clock, with nothing given away in
// between, already shows the next value.
TEST(LinuxHostClocks, ARepeatedReadShowsTheNextValue) {
  LinuxHostServices host;
  for (int i = 0; i < 3; ++i) {
    uint8_t a = host.DosHundredths();
    EXPECT_NE(host.DosHundredths(), a);
    uint32_t t = host.BiosTickCount();
    EXPECT_NE(host.BiosTickCount(), t);
    uint16_t w = host.ReadBiosClock().lowWord;
    EXPECT_NE(host.ReadBiosClock().lowWord, w);
  }
}

}  // namespace
}  // namespace torvex
