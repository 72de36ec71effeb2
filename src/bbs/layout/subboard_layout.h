// SUBBOARD.SL2, the subboard directory, and SUBBOARD.SQX, its flat sorted
// index. Integers are little-endian; a text is a length byte followed by its
// characters.
#pragma once

#include <cstdint>

#include "bbs/layout/datafile_layout.h"
#include "bbs/layout/field.h"

namespace torvex {

// SUBBOARD.SL2: the generic data-file header, then the directory's own
// header, then the records from record 1 on.
namespace subboard_directory_layout {

inline constexpr FieldAt TreeRoot{datafile_layout::kOwnHeaderPos, 4};  // int32
// Bytes 16-19 are not read by the program.
inline constexpr FieldAt TreeSize{datafile_layout::kOwnHeaderPos + 8,
                                  4};  // int32
// The header ends here: the first record lies at this position or later.
inline constexpr uint32_t kHeaderEnd = TreeSize.End();
// Both are read through the second header.
static_assert(TreeRoot.offset == datafile_layout::SecondHeader.offset +
                                     datafile_layout::SecondHeaderFirst.offset);
static_assert(TreeSize.offset == datafile_layout::SecondHeader.offset +
                                     datafile_layout::SecondHeaderThird.offset);

// One record: the program holds at most its first 160 bytes.
inline constexpr uint32_t kMaxRecord = 160;
inline constexpr FieldAt Left{1, 4};   // int32 record number, 0: none
inline constexpr FieldAt Right{5, 4};  // int32 record number, 0: none
// A length byte and up to 8 characters.
inline constexpr FieldAt Name{17, 9};
inline constexpr uint32_t kNameMax = Name.width - 1;
// A length byte and up to 81 characters; it ends before Attr.
inline constexpr FieldAt Path{26, 82};
inline constexpr uint32_t kPathMax = Path.width - 1;
inline constexpr FieldAt Attr{108, 1};
// A set of 32 members: member k is bit (k mod 8) of byte (k div 8).
inline constexpr FieldAt AttrSet{110, 4};
// The bytes of a record that the program reads.
inline constexpr uint32_t kUsedEnd = AttrSet.End();

static_assert(Path.End() <= Attr.offset);
static_assert(kUsedEnd <= kMaxRecord);

}  // namespace subboard_directory_layout

// SUBBOARD.SQX: no header, entries of 16 bytes from the start of the file;
// the same bytes are kept in memory.
namespace subboard_index_layout {

inline constexpr uint32_t kEntrySize = 16;
inline constexpr FieldAt RecordNo{0, 2};  // word, 0: an entry a lookup skips
inline constexpr FieldAt Name{2, 9};  // a length byte and up to 8 characters
inline constexpr uint32_t kNameMax = Name.width - 1;
inline constexpr FieldAt Attr{11, 1};
inline constexpr FieldAt AttrSet{12, 4};

static_assert(AttrSet.End() == kEntrySize);
static_assert(Name.width == subboard_directory_layout::Name.width);
static_assert(AttrSet.width == subboard_directory_layout::AttrSet.width);

}  // namespace subboard_index_layout
}  // namespace torvex
