#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/code_page.h"
#include "platform/line_editor.h"

namespace torvex {
namespace {

TEST(LineEditorTest, Keys) {
  const std::string full(126, 'k');
  struct Case {
    const char* what;
    std::string keys;
    std::string line;
  } cases[] = {
      {"typing", "games\r", "games"},
      {"LF ends too", "ab\n", "ab"},
      {"backspace",
       "abc\x7f\x7f"
       "d\r",
       "ad"},
      {"ctrl-h", "abc\x08\r", "ab"},
      {"backspace at start",
       "\x7f"
       "a\r",
       "a"},
      {"left and insert", "ac\x1b[DB\r", "aBc"},
      {"home and delete", "xabc\x1b[H\x1b[3~\r", "abc"},
      {"SS3 home, end", "bc\x1bOHa\x1bOFd\r", "abcd"},
      {"vt home/end", "bc\x1b[1~a\x1b[4~d\r", "abcd"},
      {"right stops at end", "ab\x1b[D\x1b[C\x1b[Cc\r", "abc"},
      {"ctrl-u", "abc\x15xy\r", "xy"},
      {"ignored keys", "a\x1b[A\x1b[15~\tb\x01\x04\r", "ab"},
      {"lone escape",
       "a\x1b"
       "b\r",
       "ab"},
      // Ctrl-Z reaches the editor only from a terminal without ISIG; it is
      // no printable key, so no line ever holds DOS's end-of-file mark.
      {"ctrl-z",
       "a\x1a"
       "b\x1a\r",
       "ab"},
      {"127th key ignored", full + "zz\r", full},
      {"insert into a full line ignored", full + "\x1b[Hz\r", full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LineEditor e;
    std::string echo = e.Begin();
    LineEditor::Result r = LineEditor::Result::kMore;
    size_t i = 0;
    for (; i < c.keys.size() && r == LineEditor::Result::kMore; ++i)
      r = e.Feed(static_cast<unsigned char>(c.keys[i]), &echo);
    EXPECT_EQ(r, LineEditor::Result::kDone);
    EXPECT_EQ(i, c.keys.size());
    EXPECT_EQ(e.Line(), c.line);
  }
}

// Lines typed one after another on a UTF-8 terminal: CR LF as one Enter,
// characters of code page 437 as one byte each, others refused.
TEST(LineEditorTest, LinesOnAUtf8Terminal) {
  const std::string full(126, 'k');
  struct Case {
    const char* what;
    std::string keys;
    std::vector<std::string> lines;
  } cases[] = {
      {"CR LF is one Enter", "a\r\nb\r\n\r\n", {"a", "b", ""}},
      {"LF CR is two", "a\n\rb\n", {"a", "", "b"}},
      {"LF after a key is an Enter", "a\rb\n\n", {"a", "b", ""}},
      {"code page 437",
       "caf\xc3\xa9 \xe2\x96\x91\xc2\xa0\r",
       {"caf\x82 \xb0\xff"}},
      {"not in the code page",
       "a\xe2\x82\xac\xf0\x9f\x98\x80\xcc\x81"
       "b\r",
       {"ab"}},
      {"broken characters dropped",
       "\xc3"
       "a\x80\xe2\x96"
       "b\xff\r",
       {"ab"}},
      {"inserted as one byte",
       "ab\x1b[D\xc3\xa9\r",
       {"a\x82"
        "b"}},
      {"one of the 126 places",
       full.substr(1) + "\xc3\xa9\xc3\xa9x\r",
       {full.substr(1) + "\x82"}},
  };
  CodePage cp("UTF-8");
  ASSERT_TRUE(cp.Utf8Keys());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LineEditor e;
    e.SetCodePage(&cp);
    std::vector<std::string> lines;
    std::string echo = e.Begin();
    for (char k : c.keys) {
      if (e.Feed(static_cast<unsigned char>(k), &echo) ==
          LineEditor::Result::kDone) {
        lines.push_back(e.Line());
        e.Begin();
      }
    }
    EXPECT_EQ(lines, c.lines);
  }
}

TEST(LineEditorTest, EchoInTheTerminalsCodeset) {
  CodePage cp("UTF-8");
  LineEditor e;
  e.SetCodePage(&cp);
  std::string echo = e.Begin();
  for (char k : std::string("\xc3\xa9\x1b[Dx"))
    e.Feed(static_cast<unsigned char>(k), &echo);
  // Typed as it came, redrawn from the line's code-page bytes.
  const std::string e9 = "\xc3\xa9", back =
                                         "\x1b"
                                         "8\x1b"
                                         "7";
  EXPECT_EQ(echo,
            "\x1b"
            "7" +
                e9 + back + e9 + back + back + "x" + e9 + back + "x");
  EXPECT_EQ(e.Line(), "x\x82");
  // Enter inside the line writes the rest of it first.
  echo.clear();
  EXPECT_EQ(e.Feed('\r', &echo), LineEditor::Result::kDone);
  EXPECT_EQ(echo, "\xc3\xa9");
}

TEST(LineEditorTest, EchoAndEndOfInput) {
  LineEditor e;
  std::string echo = e.Begin();
  EXPECT_EQ(echo,
            "\x1b"
            "7");
  for (char c : std::string("ab")) e.Feed(c, &echo);
  EXPECT_EQ(echo,
            "\x1b"
            "7ab");  // typing at the end only echoes
  echo.clear();
  e.Feed(0x7f, &echo);
  // Back to the start, the line, a blank over the removed key, the cursor.
  EXPECT_EQ(echo,
            "\x1b"
            "8\x1b"
            "7a \x1b"
            "8\x1b"
            "7a");
  EXPECT_EQ(e.Feed(0x04, &echo), LineEditor::Result::kMore);  // line not empty
  e.Begin();
  EXPECT_EQ(e.Feed(0x04, &echo), LineEditor::Result::kEndOfInput);
}

}  // namespace
}  // namespace torvex
