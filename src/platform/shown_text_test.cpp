/*
 * Runs a table of byte strings through AppendShownText in both C1 modes and compares the exact
 * result.
 */
#include "platform/shown_text.h"

#include <gtest/gtest.h>

#include <string>

namespace torvex {
namespace {

TEST(ShownTextTest, ControlCharactersShowAsQuestionMarks) {
  using namespace std::string_literals;
  // The NUL case needs the s suffix, or its text would end at the \0; the C1 literal is split
  // because \x9b would otherwise take the 2 as a further hex digit.
  struct Case {
    const char* what;
    std::string text;
    C1Bytes c1;
    std::string shown;
  } cases[] = {
      {"plain name", "GAMES", C1Bytes::kKept, "GAMES"},
      {"window title", "\x1b]0;owned\x07X", C1Bytes::kKept, "?]0;owned?X"},
      {"clear screen", "\x1b[2JX", C1Bytes::kKept, "?[2JX"},
      {"NUL, tab, DEL", "A\0B\tC\x7f"s, C1Bytes::kKept, "A?B?C?"},
      {"CR LF is a line end", "a\r\nb\r\n", C1Bytes::kKept, "a\r\nb\r\n"},
      {"lone CR, lone LF, LF CR", "a\rb\nc\n\rd\r", C1Bytes::kKept,
       "a?b?c??d?"},
      {"code page letters in a log", "CAF\x90 \x9b \xa0", C1Bytes::kKept,
       "CAF\x90 \x9b \xa0"},
      {"C1 on a raw UTF-8 terminal",
       "\x80\xc2\x9b"
       "2J\x9f\xa0\xff",
       C1Bytes::kMasked, "?\xc2?2J?\xa0\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts non-empty, so that a call that replaced the string instead of appending would fail.
    std::string out = "> ";
    AppendShownText(c.text, c.c1, &out);
    EXPECT_EQ(out, "> " + c.shown);
  }
}

}  // namespace
}  // namespace torvex
