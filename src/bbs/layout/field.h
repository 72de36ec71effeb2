// Where a field of a BBS file lies: its first byte, counted from the start
// of the record (or of the file, for a file's header), and how many bytes it
// takes. Every reader and builder of a file kind takes its offsets from that
// kind's layout header, so that a field is placed in one line only.
#pragma once

#include <cstdint>

namespace torvex {

struct FieldAt {
  uint32_t offset;
  uint32_t width;
  // The first byte after the field.
  constexpr uint32_t End() const { return offset + width; }
};

}  // namespace torvex
