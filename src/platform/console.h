// The text console of an 80 x 25 screen: positions are (column, row) counted
// from 1, colours are the 16 standard text colours set as the foreground
// only. The real console writes to a terminal with ECMA-48 sequences, or plain
// text when stdout is no terminal (or TERM=dumb); NO_COLOR drops the colours.
// A fake console records what was drawn and answers from a script of lines.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/pstring.h"

namespace torvex {

// The result of reading one answer from the keyboard.
enum class InputStatus {
  kOk,          // a valid answer
  kNotInteger,  // an integer was asked for and the word was not one
  kEndOfInput,  // no more input will come (Ctrl-D, end of a pipe)
};

class Console {
 public:
  virtual ~Console() = default;

  virtual void ClrScr() = 0;
  virtual void GotoXY(int col, int row) = 0;
  virtual void TextColor(int color) = 0;
  virtual int CurrentColor() const = 0;
  // Puts back the text attribute that was in force when the program started.
  virtual void RestoreStartupAttr() = 0;
  virtual void Write(std::string_view text) = 0;
  virtual void WriteLn(std::string_view text = {}) = 0;
  virtual void Flush() = 0;

  // One keyboard line of at most 126 characters, ended by Enter.
  virtual InputStatus ReadLine(PString& line) = 0;
  // An integer answer: blanks and empty lines before it are skipped, the
  // answer is the first word, a signed 16-bit decimal or $hex number. After a
  // valid number the rest of the line is dropped; a word that is not an
  // integer reads as 0 and leaves the rest of the line for the next question.
  virtual InputStatus ReadInt(int16_t& value) = 0;
};

}  // namespace torvex
