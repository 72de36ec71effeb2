// PString: the program's text type. A length byte followed by up to 255
// characters, as the BBS stores names and paths in its own files. Every name,
// path and line of text in the program is one. Texts longer than 255
// characters are cut when they are assigned.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace torvex {

struct PString {
  uint8_t len = 0;
  char s[255] = {};

  PString() = default;
  PString(std::string_view v) { Assign(v); }  // NOLINT: implicit on purpose
  PString(const char* v) { Assign(v); }       // NOLINT

  void Assign(std::string_view v) {
    len = static_cast<uint8_t>(v.size() > 255 ? 255 : v.size());
    if (len) std::memcpy(s, v.data(), len);
  }
  // Appends as much of v as still fits.
  void Append(std::string_view v) {
    size_t room = 255 - len;
    size_t n = v.size() < room ? v.size() : room;
    if (n) std::memcpy(s + len, v.data(), n);
    len = static_cast<uint8_t>(len + n);
  }
  void Append(char c) {
    if (len < 255) s[len++] = c;
  }
  // Keeps at most n characters.
  void Cut(size_t n) {
    if (n < len) len = static_cast<uint8_t>(n);
  }
  bool Empty() const { return len == 0; }
  std::string_view View() const { return std::string_view(s, len); }
  std::string Str() const { return std::string(s, len); }
  char Last() const { return len ? s[len - 1] : '\0'; }

  friend bool operator==(const PString& a, const PString& b) {
    return a.View() == b.View();
  }
};

// Folds the ASCII letters a to z to upper case; nothing else changes.
inline char UpCaseChar(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}
inline PString UpCase(const PString& p) {
  PString r = p;
  for (int i = 0; i < r.len; ++i) r.s[i] = UpCaseChar(r.s[i]);
  return r;
}
inline PString Concat(const PString& a, std::string_view b) {
  PString r = a;
  r.Append(b);
  return r;
}

// Reads a length-prefixed text of at most max characters from raw record
// bytes; a stored length above max is cut to max.
inline PString PStringFromBytes(const uint8_t* p, size_t max) {
  PString r;
  size_t n = p[0] < max ? p[0] : max;
  r.Assign(std::string_view(reinterpret_cast<const char*>(p + 1), n));
  return r;
}

}  // namespace torvex
