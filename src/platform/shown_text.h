// Text from the BBS's files on its way to the screen, a log or stderr.
//
// A name read from ECHOES.LST or SLEXPORT.BAT may hold any byte, and a
// control character in it would act on the operator's terminal (an escape
// sequence that clears the screen, retitles the window or redefines keys)
// or be replayed by whatever later shows the log. Every such byte is shown
// as "?" instead; the files themselves keep their bytes.
#pragma once

#include <string>
#include <string_view>

namespace torvex {

enum class C1Bytes {
  kKept,    // 80h to 9Fh are letters of the code page (a log, converted text)
  kMasked,  // they reach a UTF-8 terminal as they are: shown as "?" too
};

// Appends `text` with every byte below 20h and 7Fh shown as "?", and bytes
// 80h to 9Fh too when c1 says so. A CR LF pair is a line end and is kept,
// so that a file's lines shown whole keep their ends; a lone CR or LF is
// masked like any other control character.
void AppendShownText(std::string_view text, C1Bytes c1, std::string* out);

}  // namespace torvex
