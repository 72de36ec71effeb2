/*
 * Places little-endian numbers and length-prefixed strings at chosen offsets in a byte vector, and
 * moves whole vectors to and from host files. The Put functions grow the vector but never shrink
 * it, so fields can go in in any order.
 */
#include "builders.h"

#include <fstream>
#include <iterator>

#include "platform/byteorder.h"

namespace torvex::testdata {

void PutWord(Bytes& b, size_t at, uint16_t v) {
  if (b.size() < at + 2) b.resize(at + 2);
  StoreU16LE(&b[at], v);
}

void PutInt32(Bytes& b, size_t at, int32_t v) {
  if (b.size() < at + 4) b.resize(at + 4);
  StoreU32LE(&b[at], static_cast<uint32_t>(v));
}

// "ABC" takes four bytes, the length 3 first. One byte counts at most 255 characters, so callers
// cut longer text.
void PutPString(Bytes& b, size_t at, const std::string& s) {
  if (b.size() < at + 1 + s.size()) b.resize(at + 1 + s.size());
  b[at] = static_cast<uint8_t>(s.size());
  for (size_t i = 0; i < s.size(); ++i)
    b[at + 1 + i] = static_cast<uint8_t>(s[i]);
}

void WriteFile(const std::string& hostPath, const Bytes& b) {
  std::ofstream f(hostPath, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()),
          static_cast<std::streamsize>(b.size()));
}

Bytes ReadFile(const std::string& hostPath) {
  std::ifstream f(hostPath, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f),
               std::istreambuf_iterator<char>());
}

}  // namespace torvex::testdata
