// A console for tests: it keeps an 80 x 25 screen of characters and colours,
// records every piece of text drawn with its position and colour, and
// answers from a script of lines. When the script is used up, every read
// reports the end of input.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "platform/answer_parse.h"
#include "platform/console.h"

namespace torvex {

class FakeConsole : public Console, private LineSource {
 public:
  static constexpr int kCols = 80;
  static constexpr int kRows = 25;
  static constexpr int kStartColor = 7;

  // One piece of text as it was drawn: where it started and in what colour.
  struct Drawn {
    int col;
    int row;
    int color;
    std::string text;
  };

  FakeConsole() { Blank(); }
  explicit FakeConsole(std::vector<std::string> answers) : FakeConsole() {
    for (auto& a : answers) answers_.push_back(std::move(a));
  }

  void AddAnswer(std::string line) { answers_.push_back(std::move(line)); }

  // Console.
  void ClrScr() override;
  void GotoXY(int col, int row) override;
  void TextColor(int color) override { color_ = color & 0x0F; }
  int CurrentColor() const override { return color_; }
  void RestoreStartupAttr() override {
    color_ = kStartColor;
    ++restores;
  }
  void Write(std::string_view text) override;
  void WriteLn(std::string_view text = {}) override;
  void Flush() override {}
  InputStatus ReadLine(PString& line) override;
  InputStatus ReadInt(int16_t& value) override;

  // What a test looks at.
  std::string Row(
      int row) const;  // the row's 80 characters, trailing blanks cut
  char CharAt(int col, int row) const { return cell(col, row).ch; }
  int ColorAt(int col, int row) const { return cell(col, row).color; }
  int Col() const { return col_; }
  int RowPos() const { return row_; }
  size_t AnswersLeft() const { return answers_.size(); }

  std::vector<Drawn> drawn;  // every Write and WriteLn text, in order
  int clears = 0;            // how many times the screen was cleared
  int restores = 0;          // how many times the start-up attribute came back
  int reads = 0;             // lines taken from the script

 private:
  struct Cell {
    char ch = ' ';
    int color = kStartColor;
  };
  InputStatus NextLine(std::string& line) override;
  void Blank();
  void NewLine();
  void Put(char c);
  const Cell& cell(int col, int row) const { return screen_[row - 1][col - 1]; }

  std::array<std::array<Cell, kCols>, kRows> screen_{};
  int col_ = 1;
  int row_ = 1;
  int color_ = kStartColor;
  std::deque<std::string> answers_;
  AnswerReader reader_;
};

}  // namespace torvex
