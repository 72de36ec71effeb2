// The BBS's subboard directory SUBBOARD.SL2 (a binary tree of records ordered
// by name), its flat name-sorted index SUBBOARD.SQX, and lookup by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bbs/layout/hdr_layout.h"
#include "bbs/layout/subboard_layout.h"
#include "bbs/sharedfile/sharedfile.h"
#include "mem/blockstore.h"
#include "platform/byteorder.h"
#include "platform/pstring.h"

namespace torvex {

class Console;
class FileService;
class Heap;

// One record of SUBBOARD.SL2, of which the program holds at most 160 bytes.
constexpr int kMaxSubboardRecord = subboard_directory_layout::kMaxRecord;
struct SubboardRecord {
  uint8_t raw[kMaxSubboardRecord] = {};
  int32_t Left() const {
    return LoadI32LE(At(subboard_directory_layout::Left));
  }
  int32_t Right() const {
    return LoadI32LE(At(subboard_directory_layout::Right));
  }
  PString Name() const {
    return PStringFromBytes(At(subboard_directory_layout::Name),
                            subboard_directory_layout::kNameMax);
  }
  // The directory part of the subboard's message file names.
  PString Path() const {
    return PStringFromBytes(At(subboard_directory_layout::Path),
                            subboard_directory_layout::kPathMax);
  }
  uint8_t Attr() const { return *At(subboard_directory_layout::Attr); }
  const uint8_t* AttrSet() const {
    return At(subboard_directory_layout::AttrSet);
  }

 private:
  const uint8_t* At(FieldAt f) const { return raw + f.offset; }
};

// One 16-byte entry of the sorted index, the same bytes in SUBBOARD.SQX and
// in memory (so RecordNo is little-endian on every host).
struct SubboardIndexEntry {
  WordLE RecordNo;  // 0: an entry a lookup skips
  // A length byte and up to 8 characters.
  uint8_t Name[subboard_index_layout::Name.width] = {};
  uint8_t Attr = 0;
  uint8_t AttrSet[subboard_index_layout::AttrSet.width] = {};
};
static_assert(sizeof(SubboardIndexEntry) == subboard_index_layout::kEntrySize);
static_assert(offsetof(SubboardIndexEntry, RecordNo) ==
              subboard_index_layout::RecordNo.offset);
static_assert(offsetof(SubboardIndexEntry, Name) ==
              subboard_index_layout::Name.offset);
static_assert(offsetof(SubboardIndexEntry, Attr) ==
              subboard_index_layout::Attr.offset);
static_assert(offsetof(SubboardIndexEntry, AttrSet) ==
              subboard_index_layout::AttrSet.offset);

// The 128-byte header of a subboard's message-header file (bytes 12 to 139).
struct SubboardHeader {
  uint8_t raw[hdr_layout::SubboardHeader.width] = {};
  uint16_t HdrAttr() const {
    return LoadU16LE(raw + hdr_layout::HdrAttr.offset);
  }
  const uint8_t* HdrAttrSet() const {
    return raw + hdr_layout::HdrAttrSet.offset;
  }
  int32_t FirstMessage() const {
    return LoadI32LE(raw + hdr_layout::FirstMessage.offset);
  }
  int32_t LastMessage() const {
    return LoadI32LE(raw + hdr_layout::LastMessage.offset);
  }
};

// What CompareNoCase returns.
constexpr uint8_t kNameSortsBefore = 1;
constexpr uint8_t kNameEqual = 2;
constexpr uint8_t kNameSortsAfter = 3;

// SUBBOARD.SQX is written under this name in the data directory and then
// renamed over the old index, so that no run ever finds a half-written index.
constexpr const char* kSubboardIndexName = "SUBBOARD.SQX";
constexpr const char* kSubboardDirectoryName = "SUBBOARD.SL2";

// The directory's state, one for the program.
struct SubboardDirectoryState {
  SharedFile File;              // SUBBOARD.SL2
  BlockHandle IndexHandle = 0;  // the in-memory index; 0: none
  // Entries in the index. Taken from the directory's TreeSize at open; after
  // a rebuild, the number of entries the walk actually wrote (a damaged tree
  // may yield fewer), so that no entry that was never written is used.
  uint16_t EntryCount = 0;
  int32_t IndexTime = 0;    // time of SUBBOARD.SQX when last loaded or saved
  bool IndexDirty = false;  // an entry changed: rewrite SUBBOARD.SQX at close
  // SUBBOARD.SQX holds the index now in memory (loaded or saved since the
  // open). Only then may the close carry the directory file's time over to
  // it; after a failed save, or a walk cut short by a fatal read error, the
  // old file on disk must not be made to look current.
  bool indexOnDisk = false;
  // The file SUBBOARD.SQX was when this pass loaded or installed it (its
  // device, inode, size and modification time count): the only file whose
  // time the close may set. Valid while indexOnDisk.
  FileIdentity indexFile;
  // SUBBOARD.SL2 as the open found it. The close carries its time over to
  // the index only when the file of that name is still this one, unchanged:
  // an index read from a file that changed meanwhile must be rebuilt.
  FileIdentity directoryAtOpen;
  bool directoryKnown = false;
  // SUBBOARD.SL2's time as the open read it (valid while directoryTimeKnown):
  // the time a saved index is stamped with when that is safe.
  int32_t directoryTime = 0;
  bool directoryTimeKnown = false;
};

// The one-entry lookup cache.
struct LookupCache {
  bool CacheValid = false;
  uint16_t CachedIndex = 0;
  SubboardRecord SubboardBuffer;
};

const SubboardDirectoryState& SubboardDirectory();
const LookupCache& SubboardLookupCache();
// False until the first OpenSubboardDirectory of the run.
bool DirectoryReady();

// The Name of an index entry; a stored length above 8 counts as 8.
PString EntryName(const SubboardIndexEntry& e);

// Binds the services the directory uses. This is no start-up step: the
// directory resets its own state on its first open.
void BindSubboardDirectory(FileService& files, Console& console, Heap& heap);

// Closes first, then opens DataPath + SUBBOARD.SL2 and makes its index
// ready: loaded from SUBBOARD.SQX when that is not older than the directory
// file and holds 16 bytes for each of TreeSize entries, otherwise rebuilt
// from the name tree ("Please wait" shown) and saved. False, with the
// directory closed and no index, when SUBBOARD.SL2 cannot be opened (the
// code in LastIoError), when its record size is 0 or above 160, or when the
// block store has no block for the index.
bool OpenSubboardDirectory();
// A pass's start: whether it saves the index, and nothing said yet of an
// index that could not be saved (that is said once a pass). With saveIndex
// false the index is never written to disk (no SUBBOARD.SQX saved, no time
// carried over to it), whatever changes; a rebuilt index lives in memory
// only: for a pass that must change no file. Saving is on at program start.
void BeginSubboardPass(bool saveIndex);
// For a pass that changes no file: says, as a save would, when the index
// that a save would write could not be put in place (asked of the file
// service, without writing); nothing when no save would be made.
void CheckSubboardIndexSavable();
// Closes SUBBOARD.SL2, keeps SUBBOARD.SQX current (saves a dirty index, or
// carries the directory file's newer time over to an unchanged one) and
// releases the index. Harmless when the directory is not open.
void CloseSubboardDirectory();

// The directory record of the subboard that matches name, or nullptr. The
// record stays valid until the next successful lookup. Tried in order: the
// cached record (same bytes as its Name), the index entry equal ignoring
// case (one without a record means none), the first entry that begins with
// name (case counts; a later one equal to name wins), the first entry that
// contains it. The scans skip entries without a record.
const SubboardRecord* LookupSubboard(const PString& name);
uint16_t FindSubboardIndex(const PString& name);
// The Path of the subboard whose index entry equals name ignoring case (or
// of the cached record, when its Name is name), for a hint that its files
// are to be read soon. Changes nothing a lookup sees: the record is read
// ahead (no wait, no report, LastIoError left alone), and false when it
// cannot be read at once, or when only a lookup's prefix or substring
// search would find the subboard.
bool PeekSubboardPath(const PString& name, PString* path);
// The record of SUBBOARD.SL2 that LookupSubboard(name) would read now to
// answer by the index entry equal to name ignoring case: that entry's
// RecordNo, when the cached record would not answer first and the entry
// has a record; 0 when the lookup would go another way (the cache, the
// prefix or substring scans) or find nothing. Reads no file.
uint16_t ExactLookupRecord(const PString& name);
// For a caller that knows what that record holds (read from the same,
// unchanged directory file before) and takes it from there: leaves the
// lookup as LookupSubboard(name) and then SyncSubboardIndexEntry(name)
// leave it after such a lookup, its cache empty.
void LookupAnsweredByRecord();
// kNameSortsBefore (1): a sorts before b; kNameEqual (2): equal ignoring
// the case of a to z; kNameSortsAfter (3): a after b.
uint8_t CompareNoCase(const PString& a, const PString& b);
// Brings the index entry of `name` in step with the attribute byte and set
// of its message base's header; a change marks the index dirty.
void SyncSubboardIndexEntry(const PString& name, const SubboardHeader& header);

// For tests: forgets the directory's state as at program start (closing the
// directory file without any save); the services stay bound.
void ResetSubboardDirectoryForTests();

}  // namespace torvex
