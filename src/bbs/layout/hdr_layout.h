// A subboard's message-header file (.HDR): the generic data-file header, the
// 128-byte subboard header, two bucket tables of 1024 record numbers (keyed
// by message number and by a second key), then the header records from
// record 1 on. Integers are little-endian.
#pragma once

#include <cstdint>

#include "bbs/layout/datafile_layout.h"
#include "bbs/layout/field.h"

namespace torvex::hdr_layout {

// The subboard header, at this place in the file.
inline constexpr FieldAt SubboardHeader{datafile_layout::kOwnHeaderPos, 128};
// Its fields, counted from its first byte.
inline constexpr FieldAt HdrAttr{0,
                                 2};  // word; its low byte goes into the index
inline constexpr FieldAt HdrAttrSet{2, 4};
inline constexpr FieldAt FirstMessage{91, 4};  // int32
inline constexpr FieldAt LastMessage{95, 4};   // int32

// A bucket table: kBuckets int32 record numbers, 0 for an empty bucket.
inline constexpr uint32_t kBuckets = 1024;
inline constexpr uint32_t kBucketWidth = 4;
inline constexpr FieldAt Key0Table{SubboardHeader.End(),
                                   kBuckets* kBucketWidth};
inline constexpr FieldAt Key1Table{Key0Table.End(), kBuckets* kBucketWidth};
inline constexpr uint32_t kTablesEnd = Key1Table.End();
// The file position of bucket b of a table.
constexpr uint32_t BucketPos(FieldAt table, uint32_t b) {
  return table.offset + kBucketWidth * b;
}

// A header record. The fast-export pass reads records into a buffer of
// kMessageHeaderBuffer bytes.
inline constexpr uint32_t kMessageHeaderBuffer = 256;
inline constexpr FieldAt Status{
    0, 1};  // kStatusSkip: not delivered from the cache
inline constexpr uint8_t kStatusSkip = 0xFF;
inline constexpr FieldAt MsgNumber{1, 4};  // int32, key 0
inline constexpr FieldAt SecondKey{5, 4};  // int32, key 1
inline constexpr FieldAt MsgNumberLink{
    9, 4};  // int32: next record of the key-0 chain
inline constexpr FieldAt SecondKeyLink{
    13, 4};  // int32: next record of the key-1 chain
inline constexpr FieldAt ExportMark{234, 2};  // word, 0 while not exported

static_assert(LastMessage.End() <= SubboardHeader.width);
static_assert(Key0Table.offset == 140 && kTablesEnd == 8332);
static_assert(ExportMark.End() <= kMessageHeaderBuffer);

}  // namespace torvex::hdr_layout
