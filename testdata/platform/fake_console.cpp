/*
 * Keeps a screen of cells with a cursor and answers reads from a queue of scripted lines. Write
 * logs the text and hands its characters to Put one by one; ReadLine and ReadInt go through
 * reader_, which gets this object as the source of its lines.
 */
#include "platform/fake_console.h"

namespace torvex {

void FakeConsole::Blank() {
  for (auto& r : screen_) r.fill(Cell{});
}

void FakeConsole::ClrScr() {
  Blank();
  col_ = 1;
  row_ = 1;
  ++clears;
}

void FakeConsole::GotoXY(int col, int row) {
  // As on the BIOS screen, a position off the screen is ignored.
  if (col < 1 || col > kCols || row < 1 || row > kRows) return;
  col_ = col;
  row_ = row;
}

void FakeConsole::NewLine() {
  col_ = 1;
  if (row_ < kRows) {
    ++row_;
    return;
  }
  // On the last row the cursor stays and the rows move up by one, top row first, so that each is
  // copied before it is overwritten.
  for (int r = 0; r + 1 < kRows; ++r) screen_[r] = screen_[r + 1];
  screen_[kRows - 1].fill(Cell{});
}

void FakeConsole::Put(char c) {
  // The wrap waits for the next character: 80 characters from column 1 leave col_ at 81 on the
  // same row, so a WriteLn of a full row moves down one row, not two.
  if (col_ > kCols) NewLine();
  screen_[row_ - 1][col_ - 1] = Cell{c, color_};
  ++col_;
}

void FakeConsole::Write(std::string_view text) {
  if (text.empty()) return;
  drawn.push_back(Drawn{col_, row_, color_, std::string(text)});
  for (char c : text) Put(c);
}

void FakeConsole::WriteLn(std::string_view text) {
  Write(text);
  NewLine();
}

std::string FakeConsole::Row(int row) const {
  std::string s;
  for (int c = 1; c <= kCols; ++c) s += cell(c, row).ch;
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

InputStatus FakeConsole::NextLine(std::string& line) {
  if (answers_.empty()) return InputStatus::kEndOfInput;
  line = answers_.front();
  answers_.pop_front();
  ++reads;
  if (line.size() > kMaxAnswerLine) line.resize(kMaxAnswerLine);
  // Typed text is echoed in the colour in force, and Enter ends the row.
  Write(line);
  NewLine();
  return InputStatus::kOk;
}

InputStatus FakeConsole::ReadLine(PString& line) {
  return reader_.ReadLine(*this, line);
}

InputStatus FakeConsole::ReadInt(int16_t& value) {
  return reader_.ReadInt(*this, value);
}

}  // namespace torvex
