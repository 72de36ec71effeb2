// The terminal console's own line editor (terminal_console.h), used while
// the keyboard is raw: a line of at most 126 places, key by key.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace torvex {

class CodePage;

// The line editor of the raw keyboard, apart from the terminal: it takes
// key bytes and says what to echo. Printable characters are inserted at the
// cursor up to 126 (further ones are ignored): ASCII, and with a code page
// of UTF-8 keys the characters that code page 437 holds, each one byte of
// the line, echoed as typed; the others are ignored too. Backspace, Delete,
// Left, Right, Home, End and Ctrl-U edit; Enter (CR, LF, or CR LF as one)
// ends the line with the cursor moved to its end; Ctrl-D on an empty line
// is the end of input. Other keys and escape sequences are ignored.
// Redrawing after an edit goes back to the position saved when the line
// began (DECSC/DECRC), so it also works when the line wraps.
class LineEditor {
 public:
  enum class Result { kMore, kDone, kEndOfInput };

  // How the line's bytes show and which keys above ASCII count; without
  // one, bytes show as they are and such keys are ignored.
  void SetCodePage(const CodePage* cp) { codePage_ = cp; }
  // Starts a new line; returns what to write first (saving the position).
  std::string Begin();
  // Takes one key byte; appends what to echo to *echo.
  Result Feed(unsigned char c, std::string* echo);
  const std::string& Line() const { return line_; }
  size_t Cursor() const { return cursor_; }

 private:
  enum class Esc { kNone, kEsc, kCsi, kSs3 };
  void Show(std::string_view bytes, std::string* echo) const;
  void Redraw(size_t oldLength, std::string* echo);
  void Sequence(char final, std::string* echo);
  void Insert(char byte, std::string_view shown, std::string* echo);

  std::string line_;
  size_t cursor_ = 0;
  Esc esc_ = Esc::kNone;
  std::string params_;
  std::string typed_;     // the bytes of a UTF-8 character so far
  size_t typedLeft_ = 0;  // how many more it needs
  // The last line ended at a CR: an LF next is part of that Enter. This
  // outlives the line, as the LF of a CR LF may come with the next one.
  bool afterCr_ = false;
  const CodePage* codePage_ = nullptr;
};

}  // namespace torvex
