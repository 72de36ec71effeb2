// Integer and line answers typed at the console, apart from where the lines
// come from: the real console reads them from the keyboard or a pipe, the
// fake console from a script. Both keep the same rule for what is left of a
// line after an answer.
//
// An integer answer: blanks (space, tab) and empty lines before it are
// skipped; the answer is the first word, which ends at a blank or at the end
// of the line (every other character, control characters too, belongs to the
// word). A word is an integer when it is an optional + or - sign followed
// either by decimal digits whose value lies in -32768..32767, or by $ and
// hexadecimal digits (either case) whose value lies in $0..$FFFF, leading
// zeros allowed, taken as a 16-bit pattern ($FFFF is -1; a - sign negates
// the pattern in 16-bit arithmetic, so -$8000 is -32768). After an integer
// the rest of the line is dropped. Any other word reads as 0, is an input
// error, and the text after it (from the blank that ended it) is left for
// the next question.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/console.h"
#include "platform/pstring.h"

namespace torvex {

// The longest line a console hands back; longer lines are cut.
constexpr size_t kMaxAnswerLine = 126;

// True when `word` is an integer by the rule above; *value is set then.
bool ParseIntWord(std::string_view word, int16_t* value);

// What the start of one line says for an integer question.
struct IntAnswer {
  enum class Kind {
    kBlank,      // only blanks: the question goes on with the next line
    kNumber,     // an integer: value set, the rest of the line dropped
    kNotNumber,  // an input error: value 0, the line from `rest` on is left
  };
  Kind kind = Kind::kBlank;
  int16_t value = 0;
  size_t rest = 0;  // kNotNumber: where the text after the word starts
};
IntAnswer ParseIntAnswer(std::string_view line);

// Where a console's lines come from. NextLine hands back one whole line,
// without its line end and cut to kMaxAnswerLine characters, or reports
// kEndOfInput (and keeps reporting it).
class LineSource {
 public:
  virtual ~LineSource() = default;
  virtual InputStatus NextLine(std::string& line) = 0;
};

// The answers of one console: the line reads and integer reads of the
// Console interface over a line source, with the rest of a line that an
// input error left behind.
class AnswerReader {
 public:
  // A line answer: what an input error left of the last line, when there
  // is such a rest, otherwise the next line.
  InputStatus ReadLine(LineSource& src, PString& line);
  InputStatus ReadInt(LineSource& src, int16_t& value);
  bool HasPending() const { return hasPending_; }

 private:
  bool hasPending_ = false;
  std::string pending_;
};

}  // namespace torvex
