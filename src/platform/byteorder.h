// Little-endian loads and stores. The BBS's files hold their integers
// little-endian, whatever the host's own byte order: every field of a file
// is read and written through these, never by copying its bytes into an
// integer of the host. On a little-endian host each is one plain load or
// store; elsewhere it is one load or store and a byte swap.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace torvex {

namespace byteorder_detail {
template <typename T>
constexpr T FromLittle(T v) {
  if constexpr (std::endian::native == std::endian::little) {
    return v;
  } else if constexpr (sizeof(T) == 2) {
    return __builtin_bswap16(v);
  } else if constexpr (sizeof(T) == 4) {
    return __builtin_bswap32(v);
  } else {
    static_assert(sizeof(T) == 8);
    return __builtin_bswap64(v);
  }
}
template <typename T>
T LoadLE(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return FromLittle(v);
}
template <typename T>
void StoreLE(uint8_t* p, T v) {
  v = FromLittle(v);  // the swap is its own inverse
  std::memcpy(p, &v, sizeof v);
}
}  // namespace byteorder_detail

inline uint16_t LoadU16LE(const uint8_t* p) {
  return byteorder_detail::LoadLE<uint16_t>(p);
}
inline uint32_t LoadU32LE(const uint8_t* p) {
  return byteorder_detail::LoadLE<uint32_t>(p);
}
inline uint64_t LoadU64LE(const uint8_t* p) {
  return byteorder_detail::LoadLE<uint64_t>(p);
}
// The BBS's int32 fields (record numbers, positions, message numbers).
inline int32_t LoadI32LE(const uint8_t* p) {
  return static_cast<int32_t>(LoadU32LE(p));
}
inline void StoreU16LE(uint8_t* p, uint16_t v) {
  byteorder_detail::StoreLE(p, v);
}
inline void StoreU32LE(uint8_t* p, uint32_t v) {
  byteorder_detail::StoreLE(p, v);
}
inline void StoreU64LE(uint8_t* p, uint64_t v) {
  byteorder_detail::StoreLE(p, v);
}

// A word field of a record that is kept in memory in its file layout (and
// moved to and from the file as raw bytes): the two bytes in file order,
// read and assigned as a number.
struct WordLE {
  uint8_t bytes[2] = {};

  constexpr WordLE() = default;
  constexpr WordLE(uint16_t v)  // NOLINT: implicit on purpose
      : bytes{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)} {}
  WordLE& operator=(uint16_t v) {
    StoreU16LE(bytes, v);
    return *this;
  }
  operator uint16_t() const { return LoadU16LE(bytes); }  // NOLINT
};
static_assert(sizeof(WordLE) == 2 && alignof(WordLE) == 1);

}  // namespace torvex
