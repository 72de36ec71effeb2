// The layout of a fuzz input that stands for several files at once, shared
// by the targets (which read it) and the seed generator (which writes it).
//
// An input is a flags byte, then sections, each a 16-bit little-endian
// length followed by that many bytes, and last the rest of the input as one
// piece. A length that runs past the end takes what is left, and a missing
// section is empty, so every byte string is a valid input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace torvex::fuzz {

class InputReader {
 public:
  InputReader(const uint8_t* data, size_t size)
      : p_(reinterpret_cast<const char*>(data)), n_(size) {}

  uint8_t Byte() {
    if (n_ == 0) return 0;
    --n_;
    return static_cast<uint8_t>(*p_++);
  }
  std::string_view Section() {
    size_t len = Byte();
    len |= static_cast<size_t>(Byte()) << 8;
    if (len > n_) len = n_;
    std::string_view s(p_, len);
    p_ += len;
    n_ -= len;
    return s;
  }
  std::string_view Rest() {
    std::string_view s(p_, n_);
    p_ += n_;
    n_ = 0;
    return s;
  }

 private:
  const char* p_;
  size_t n_;
};

class InputWriter {
 public:
  InputWriter& Byte(uint8_t b) {
    out_.push_back(static_cast<char>(b));
    return *this;
  }
  // Sections hold at most 65535 bytes; a longer one is cut.
  InputWriter& Section(std::string_view s) {
    size_t len = s.size() > 0xFFFF ? 0xFFFF : s.size();
    Byte(static_cast<uint8_t>(len));
    Byte(static_cast<uint8_t>(len >> 8));
    out_.append(s.substr(0, len));
    return *this;
  }
  InputWriter& Rest(std::string_view s) {
    out_.append(s);
    return *this;
  }
  const std::string& str() const { return out_; }

 private:
  std::string out_;
};

inline std::string_view AsText(const std::vector<uint8_t>& b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace torvex::fuzz
