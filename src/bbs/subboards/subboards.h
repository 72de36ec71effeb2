// The BBS's subboard directory SUBBOARD.SL2 (a binary tree of records ordered
// by name), its flat name-sorted index SUBBOARD.SQX, and lookup by name.
#pragma once

#include <cstdint>
#include <cstring>

#include "bbs/sharedfile/sharedfile.h"
#include "mem/blockstore.h"
#include "platform/pstring.h"

namespace torvex {

class Console;
class FileService;
class Heap;

inline int32_t GetInt32LE(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) |
                              (static_cast<uint32_t>(p[1]) << 8) |
                              (static_cast<uint32_t>(p[2]) << 16) |
                              (static_cast<uint32_t>(p[3]) << 24));
}
inline uint16_t GetWordLE(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// One record of SUBBOARD.SL2, of which the program holds at most 160 bytes.
constexpr int kMaxSubboardRecord = 160;
struct SubboardRecord {
  uint8_t raw[kMaxSubboardRecord] = {};
  int32_t Left() const { return GetInt32LE(raw + 1); }
  int32_t Right() const { return GetInt32LE(raw + 5); }
  PString Name() const { return PStringFromBytes(raw + 17, 8); }
  // The directory part of the subboard's message file names.
  PString Path() const { return PStringFromBytes(raw + 26, 81); }
  uint8_t Attr() const { return raw[108]; }
  const uint8_t* AttrSet() const { return raw + 110; }
};

// One 16-byte entry of the sorted index, the same in SUBBOARD.SQX and in
// memory.
struct SubboardIndexEntry {
  uint16_t RecordNo = 0;  // 0: an entry a lookup skips
  uint8_t Name[9] = {};   // length byte and up to 8 characters
  uint8_t Attr = 0;
  uint8_t AttrSet[4] = {};
};
static_assert(sizeof(SubboardIndexEntry) == 16);

// The 128-byte header of a subboard's message-header file (bytes 12 to 139).
struct SubboardHeader {
  uint8_t raw[128] = {};
  uint16_t HdrAttr() const { return GetWordLE(raw + 0); }
  const uint8_t* HdrAttrSet() const { return raw + 2; }
  int32_t FirstMessage() const { return GetInt32LE(raw + 91); }
  int32_t LastMessage() const { return GetInt32LE(raw + 95); }
};

// Binds the services the directory uses. This is no start-up step: the
// directory resets its own state on its first open.
void BindSubboardDirectory(FileService& files, Console& console, Heap& heap);

// Opens DataPath + SUBBOARD.SL2 and makes its index ready; false when the
// directory cannot be opened.
bool OpenSubboardDirectory();
void CloseSubboardDirectory();

// The directory record of the subboard that matches name, or nullptr. The
// record stays valid until the next successful lookup.
const SubboardRecord* LookupSubboard(const PString& name);
uint16_t FindSubboardIndex(const PString& name);
// 1: a sorts before b, 2: equal ignoring the case of a to z, 3: a after b.
uint8_t CompareNoCase(const PString& a, const PString& b);
void SyncSubboardIndexEntry(const PString& name, const SubboardHeader& header);

}  // namespace torvex
