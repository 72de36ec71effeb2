// CONFIG.SL2: one record of 6858 bytes, the whole file. Integers are
// little-endian; a text is a length byte followed by its characters. Only
// these fields are read; the other bytes are kept as they stand.
#pragma once

#include <cstdint>

#include "bbs/layout/field.h"

namespace torvex::config_layout {

inline constexpr uint32_t kRecordSize = 6858;
inline constexpr FieldAt ConfigVersion{61, 2};  // int16
// A length byte and up to 255 characters.
inline constexpr FieldAt DataPath{155, 256};
inline constexpr uint32_t kDataPathMax = DataPath.width - 1;
inline constexpr FieldAt WaitMethod{816, 1};  // byte

static_assert(WaitMethod.End() <= kRecordSize);

}  // namespace torvex::config_layout
