// The 12-byte header with which every BBS data file (SUBBOARD.SL2, a
// subboard's .HDR file) begins, and the numbering of its records. Integers
// are little-endian.
#pragma once

#include <cstdint>

#include "bbs/layout/field.h"

namespace torvex::datafile_layout {

inline constexpr uint32_t kHeaderSize = 12;
// Bytes 0-1 and 8-11 are not read by the program.
inline constexpr FieldAt RecordSize{2, 2};  // word: bytes per record
inline constexpr FieldAt FirstRecordPos{4,
                                        4};  // int32: byte position of record 1
// The file kind's own header follows the generic one.
inline constexpr uint32_t kOwnHeaderPos = kHeaderSize;
// Its first 12 bytes, read as one block (the second header): three int32s,
// of which the first and the third are taken, counted from the block's
// first byte.
inline constexpr FieldAt SecondHeader{kOwnHeaderPos, 12};
inline constexpr FieldAt SecondHeaderFirst{0, 4};
inline constexpr FieldAt SecondHeaderThird{8, 4};

static_assert(FirstRecordPos.End() <= kHeaderSize);
static_assert(SecondHeaderThird.End() <= SecondHeader.width);

}  // namespace torvex::datafile_layout
