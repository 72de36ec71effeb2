/*
 * Checks the parsing of typed integers on single lines first, then the reader that carries the
 * rest of a line from one question to the next. The first part is a table of lines with the
 * expected kind, value and remainder. The second feeds scripted lines to an AnswerReader and mixes
 * integer and line reads, since what an input error leaves behind affects whichever read follows.
 */
#include "platform/answer_parse.h"

#include <gtest/gtest.h>

#include <deque>

namespace torvex {
namespace {

TEST(ParseIntAnswerTest, Table) {
  using K = IntAnswer::Kind;
  struct Case {
    const char* line;
    K kind;
    int16_t value;
    const char* rest;  // what a non-integer leaves for the next question
  };
  // The sign counts before the range check, so -32768 passes while 32768 fails. Hexadecimal is a
  // bit pattern instead: $8000 is -32768, and -$0000FFFF negates -1 to give 1. The twenty-digit
  // number is too big even for 64 bits, so it must be refused rather than wrap.
  const Case cases[] = {
      {"", K::kBlank, 0, ""},
      {" \t ", K::kBlank, 0, ""},
      {"0", K::kNumber, 0, ""},
      {"3", K::kNumber, 3, ""},
      {"  \t-7", K::kNumber, -7, ""},
      {"+12 and more", K::kNumber, 12, ""},
      {"00042", K::kNumber, 42, ""},
      {"32767", K::kNumber, 32767, ""},
      {"-32768", K::kNumber, -32768, ""},
      {"32768", K::kNotNumber, 0, ""},
      {"-32769 1", K::kNotNumber, 0, " 1"},
      {"99999999999999999999", K::kNotNumber, 0, ""},
      {"$10", K::kNumber, 16, ""},
      {"$ff", K::kNumber, 255, ""},
      {"$7FFF", K::kNumber, 32767, ""},
      {"$FFFF", K::kNumber, -1, ""},
      {"$8000", K::kNumber, -32768, ""},
      {"-$10", K::kNumber, -16, ""},
      {"+$a", K::kNumber, 10, ""},
      {"$10000", K::kNotNumber, 0, ""},
      {"$00003", K::kNumber, 3, ""},  // leading zeros, as in decimal 00003
      {"$0000", K::kNumber, 0, ""},
      {"-$0000FFFF", K::kNumber, 1, ""},
      {"$000010000", K::kNotNumber, 0, ""},
      {"$00G", K::kNotNumber, 0, ""},
      {"$", K::kNotNumber, 0, ""},
      {"$G1", K::kNotNumber, 0, ""},
      {"+", K::kNotNumber, 0, ""},
      {"-", K::kNotNumber, 0, ""},
      {"--1", K::kNotNumber, 0, ""},
      {"1-", K::kNotNumber, 0, ""},
      {"x 0", K::kNotNumber, 0, " 0"},
      {"  abc\tdef", K::kNotNumber, 0, "\tdef"},
      {"5x 2", K::kNotNumber, 0, " 2"},
      {"1.5", K::kNotNumber, 0, ""},
      {"\x01"
       "1",
       K::kNotNumber, 0, ""},  // a control character is no blank
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string_view line(c.line);
    IntAnswer a = ParseIntAnswer(line);
    EXPECT_EQ(a.kind, c.kind);
    EXPECT_EQ(a.value, c.value);
    // The rest is an offset into the line: 1 for "x 0", leaving " 0". When the word ends the line
    // it equals the length, and substr gives an empty string.
    if (c.kind == K::kNotNumber) {
      EXPECT_EQ(line.substr(a.rest), c.rest);
    }
  }
}

class Script : public LineSource {
 public:
  explicit Script(std::initializer_list<const char*> lines) {
    for (const char* l : lines) lines_.emplace_back(l);
  }
  InputStatus NextLine(std::string& line) override {
    // An empty script reports the end on each further call, leaving the caller's line and the
    // count untouched.
    if (lines_.empty()) return InputStatus::kEndOfInput;
    line = lines_.front();
    lines_.pop_front();
    ++reads;
    return InputStatus::kOk;
  }
  int reads = 0;

 private:
  std::deque<std::string> lines_;
};

TEST(AnswerReaderTest, SkipsEmptyLinesAndDropsTheRestAfterANumber) {
  Script src{"", "   ", " 4 5", "6"};
  AnswerReader r;
  int16_t v = 0;
  // This one answer uses up three lines: the empty one, the blank one and " 4 5".
  EXPECT_EQ(r.ReadInt(src, v), InputStatus::kOk);
  EXPECT_EQ(v, 4);
  EXPECT_EQ(r.ReadInt(src, v), InputStatus::kOk);
  EXPECT_EQ(v, 6);  // " 5" went with its line
  EXPECT_EQ(r.ReadInt(src, v), InputStatus::kEndOfInput);
  // The end of input also sets the value to 0, so the earlier 6 does not linger.
  EXPECT_EQ(v, 0);
}

TEST(AnswerReaderTest, NonIntegerLeavesTheRestOfItsLine) {
  Script src{"x y 2", "9"};
  AnswerReader r;
  // Starts at 5 so that the 0 below has to come from the failed read.
  int16_t v = 5;
  EXPECT_EQ(r.ReadInt(src, v), InputStatus::kNotInteger);
  EXPECT_EQ(v, 0);
  // The first error left " y 2", so y fails next and leaves " 2" for the third read.
  EXPECT_EQ(r.ReadInt(src, v), InputStatus::kNotInteger);
  EXPECT_EQ(r.ReadInt(src, v), InputStatus::kOk);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(src.reads, 1);  // all three answers came from the first line
}

TEST(AnswerReaderTest, LineAnswerTakesWhatAnInputErrorLeft) {
  Script src{"abc rest of it", "next"};
  AnswerReader r;
  int16_t v;
  PString line;
  EXPECT_EQ(r.ReadInt(src, v), InputStatus::kNotInteger);
  EXPECT_EQ(r.ReadLine(src, line), InputStatus::kOk);
  // The blank that ended the word is kept at the front of the rest.
  EXPECT_EQ(line.Str(), " rest of it");
  // The rest is handed out once; after that, reading goes on with a new line.
  EXPECT_EQ(r.ReadLine(src, line), InputStatus::kOk);
  EXPECT_EQ(line.Str(), "next");
  EXPECT_EQ(r.ReadLine(src, line), InputStatus::kEndOfInput);
}

}  // namespace
}  // namespace torvex
