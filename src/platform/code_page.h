// The code page of the BBS's files on the terminal console
// (terminal_console.h): bytes above 127 shown, characters typed above ASCII.
#pragma once

#include <iconv.h>

#include <string>
#include <string_view>

namespace torvex {

// The terminal's codeset beside the DOS code page 437 of the text: what a
// byte of the code page looks like on the screen, and which byte a typed
// character is. Conversions are iconv's.
class CodePage {
 public:
  // Bytes shown as they are; no key above ASCII.
  CodePage() = default;
  // For a terminal in `codeset`; an empty or unknown one is as above. A
  // byte the codeset cannot show is shown as "?". Keys above ASCII are
  // taken only from a UTF-8 terminal.
  explicit CodePage(const std::string& codeset);
  ~CodePage();
  CodePage(const CodePage&) = delete;
  CodePage& operator=(const CodePage&) = delete;

  bool Utf8Keys() const { return utf8Keys_; }
  // False when bytes are shown as they are (no conversion to the codeset).
  bool Converts() const { return convert_; }
  // Appends the bytes as the terminal shows them.
  void Show(std::string_view bytes, std::string* out) const;
  // The code-page byte (128 to 255) of one character typed in UTF-8, or -1
  // when the code page has no such character.
  int KeyByte(std::string_view typed) const;

 private:
  bool convert_ = false;
  // The code page's upper half, bytes 128 to 255, in the terminal's codeset;
  // the lower half is ASCII, shown as it is.
  static constexpr int kUpperHalf = 128;
  std::string shown_[kUpperHalf];
  bool utf8Keys_ = false;
  iconv_t keys_ = nullptr;  // UTF-8 to the code page, when utf8Keys_
};

}  // namespace torvex
