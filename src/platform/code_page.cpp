/*
 * Fills a table of how the 128 upper code-page bytes look in the terminal's codeset when the
 * object is built, so Show only looks bytes up. The descriptor for that is closed at once. A
 * second one for the other direction stays open for KeyByte on a UTF-8 terminal, until the
 * destructor closes it.
 */
#include "platform/code_page.h"

#include <string>

namespace torvex {
namespace {

constexpr const char* kCodePageNames[] = {"CP437", "IBM437"};
// iconv_open's failure value is the pointer-sized -1 that iconv(3) names.
const iconv_t kNoIconv =
    reinterpret_cast<iconv_t>(-1);  // NOLINT(performance-no-int-to-ptr)

// The argument on the code page's own side is ignored, so callers pass nullptr there.
iconv_t OpenCodePage(const char* to, const char* from, bool codePageIsTarget) {
  for (const char* name : kCodePageNames) {
    iconv_t cd =
        codePageIsTarget ? iconv_open(name, from) : iconv_open(to, name);
    if (cd != kNoIconv) return cd;
  }
  return kNoIconv;
}

// One whole conversion of `in`; false when any of it does not convert.
bool Convert(iconv_t cd, std::string_view in, std::string* out) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);  // the initial state
  char buf[16];
  char* src = const_cast<char*>(in.data());
  size_t srcLeft = in.size();
  char* dst = buf;
  size_t dstLeft = sizeof buf;
  // The second call flushes the closing shift sequence of a stateful codeset, so stored strings
  // can be joined in any order. Output over 16 bytes fails.
  if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) == static_cast<size_t>(-1) ||
      iconv(cd, nullptr, nullptr, &dst, &dstLeft) == static_cast<size_t>(-1))
    return false;
  out->assign(buf, dst);
  return srcLeft == 0;
}

}  // namespace

CodePage::CodePage(const std::string& codeset) {
  if (codeset.empty()) return;
  iconv_t shown = OpenCodePage(codeset.c_str(), nullptr, false);
  if (shown == kNoIconv) return;
  convert_ = true;
  for (int b = kUpperHalf; b < 2 * kUpperHalf; ++b) {
    char byte = static_cast<char>(b);
    std::string& s = shown_[b - kUpperHalf];
    if (!Convert(shown, std::string_view(&byte, 1), &s) || s.empty())
      s.assign(1, '?');
  }
  iconv_close(shown);
  if (codeset == "UTF-8") {
    keys_ = OpenCodePage(nullptr, "UTF-8", true);
    utf8Keys_ = keys_ != kNoIconv;
  }
}

CodePage::~CodePage() {
  if (utf8Keys_) iconv_close(keys_);
}

void CodePage::Show(std::string_view bytes, std::string* out) const {
  if (!convert_) {
    out->append(bytes);
    return;
  }
  for (char c : bytes) {
    // Where char is signed, 0x90 would be negative and pass as ASCII; unsigned it is 144, entry
    // 16.
    auto b = static_cast<unsigned char>(c);
    if (b < kUpperHalf) {
      *out += c;
    } else {
      *out += shown_[b - kUpperHalf];
    }
  }
}

int CodePage::KeyByte(std::string_view typed) const {
  std::string out;
  // Two characters typed together give two bytes and are refused.
  if (!utf8Keys_ || !Convert(keys_, typed, &out) || out.size() != 1) return -1;
  auto b = static_cast<unsigned char>(out[0]);
  return b >= kUpperHalf ? b : -1;
}

}  // namespace torvex
