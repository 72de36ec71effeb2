/*
 * Checks the code page both ways: each upper byte through Show and back through KeyByte on a UTF-8
 * terminal, then whole strings for four codesets.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/code_page.h"

namespace torvex {
namespace {

TEST(CodePageTest, EveryHighByteShowsAndTypesBack) {
  CodePage utf8("UTF-8");
  for (int b = 128; b < 256; ++b) {
    std::string shown;
    utf8.Show(std::string(1, static_cast<char>(b)), &shown);
    EXPECT_GE(shown.size(), 2u) << b;
    EXPECT_EQ(utf8.KeyByte(shown), b) << shown;
  }
  struct Case {
    const char* codeset;
    std::string bytes;
    std::string shown;
  } cases[] = {
      {"UTF-8", "CAF\x90 \xc9\xcd\xbb",
       "CAF\xc3\x89 \xe2\x95\x94\xe2\x95\x90\xe2\x95\x97"},
      {"ISO-8859-1", "CAF\x90 \x9b", "CAF\xc9 \xa2"},  // 9B is the cent sign
      {"ANSI_X3.4-1968", "CAF\x90!", "CAF?!"},         // the C locale
      {"", "CAF\x90", "CAF\x90"},                      // no codeset known
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codeset);
    CodePage cp(c.codeset);
    std::string shown;
    cp.Show(c.bytes, &shown);
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(cp.Utf8Keys(), std::string(c.codeset) == "UTF-8");
  }
}

}  // namespace
}  // namespace torvex
