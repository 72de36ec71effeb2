/*
 * Turns typed lines into 16-bit integers or whole-line answers. AnswerReader takes the remainder
 * saved by a failed integer read, or else fetches a line; ParseIntAnswer cuts out the first word,
 * and ParseIntWord checks and converts it. ReadLine and ReadInt share the saved remainder, and
 * whichever runs next consumes it.
 */
#include "platform/answer_parse.h"

namespace torvex {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool ParseIntWord(std::string_view word, int16_t* value) {
  size_t i = 0;
  bool negative = false;
  if (i < word.size() && (word[i] == '+' || word[i] == '-')) {
    negative = word[i] == '-';
    ++i;
  }
  if (i < word.size() && word[i] == '$') {
    ++i;
    if (i == word.size()) return false;
    // Leading zeros count for nothing, as they do in a decimal answer.
    while (i + 1 < word.size() && word[i] == '0') ++i;
    // Four hexadecimal digits fill 16 bits: $00FFFF passes once its zeros are skipped, while
    // $12345 fails.
    if (word.size() - i > 4) return false;
    uint16_t pattern = 0;
    for (; i < word.size(); ++i) {
      int d = HexDigit(word[i]);
      if (d < 0) return false;
      pattern = static_cast<uint16_t>(pattern * 16 + d);
    }
    if (negative) pattern = static_cast<uint16_t>(0u - pattern);
    *value = static_cast<int16_t>(pattern);
    return true;
  }
  if (i == word.size()) return false;
  // The magnitude is capped just past the range, so that long runs of digits
  // cannot overflow while they are read.
  int32_t magnitude = 0;
  for (; i < word.size(); ++i) {
    char c = word[i];
    if (c < '0' || c > '9') return false;
    magnitude = magnitude * 10 + (c - '0');
    // 32768 itself is kept because -32768 is valid; anything larger sticks at 32769, which fails
    // with either sign.
    if (magnitude > 32768) magnitude = 32769;
  }
  int32_t v = negative ? -magnitude : magnitude;
  if (v < -32768 || v > 32767) return false;
  *value = static_cast<int16_t>(v);
  return true;
}

IntAnswer ParseIntAnswer(std::string_view line) {
  IntAnswer a;
  size_t start = 0;
  while (start < line.size() && IsBlank(line[start])) ++start;
  if (start == line.size()) return a;
  size_t end = start;
  while (end < line.size() && !IsBlank(line[end])) ++end;
  int16_t v = 0;
  if (ParseIntWord(line.substr(start, end - start), &v)) {
    a.kind = IntAnswer::Kind::kNumber;
    a.value = v;
  } else {
    a.kind = IntAnswer::Kind::kNotNumber;
    // For "ab 12" this is 2, so " 12" is kept and the next ReadInt yields 12.
    a.rest = end;
  }
  return a;
}

InputStatus AnswerReader::ReadLine(LineSource& src, PString& line) {
  line = PString();
  if (hasPending_) {
    // The flag, not the text, tells whether a remainder exists. After the line "abc" the remainder
    // is empty: ReadLine then returns an empty line, while ReadInt skips it as blank.
    hasPending_ = false;
    line.Assign(pending_);
    return InputStatus::kOk;
  }
  std::string text;
  InputStatus st = src.NextLine(text);
  if (st == InputStatus::kOk) line.Assign(text);
  return st;
}

InputStatus AnswerReader::ReadInt(LineSource& src, int16_t& value) {
  value = 0;
  for (;;) {
    std::string text;
    if (hasPending_) {
      text = std::move(pending_);
      hasPending_ = false;
    } else {
      InputStatus st = src.NextLine(text);
      if (st != InputStatus::kOk) return st;
    }
    IntAnswer a = ParseIntAnswer(text);
    switch (a.kind) {
      case IntAnswer::Kind::kBlank:
        // Continues the outer loop, which drops the blank text and fetches another line.
        continue;
      case IntAnswer::Kind::kNumber:
        value = a.value;
        return InputStatus::kOk;
      case IntAnswer::Kind::kNotNumber:
        pending_ = text.substr(a.rest);
        hasPending_ = true;
        return InputStatus::kNotInteger;
    }
  }
}

}  // namespace torvex
