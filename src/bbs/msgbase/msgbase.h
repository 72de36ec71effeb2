// A subboard's message base: its header file (.HDR) and the lookup of a
// message header by number through the file's key-0 hash chains.
//
// The header file's layout (the generic header, the subboard header, the
// key-0 and key-1 bucket tables, the header records) is in
// bbs/layout/hdr_layout.h; only the key-0 table and chains are read here.
// Each chain is kept by the BBS in descending order of MsgNumber; a lookup
// stops at the first number not greater than the one it wants.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bbs/layout/hdr_layout.h"
#include "bbs/sharedfile/sharedfile.h"
#include "bbs/subboards/subboards.h"  // SubboardHeader
#include "platform/byteorder.h"
#include "platform/pstring.h"

namespace torvex {

class Heap;

// One header record, read into the caller's 256-byte buffer.
//
// Records are read into the buffer this way: a record larger than the buffer
// gives only its first 256 bytes (every field the program uses lies in
// them); a record smaller than the buffer leaves the rest of the buffer zero,
// so a field beyond the record's end reads as 0 (a record too short to hold
// ExportMark counts as not exported, and the echo's export runs).
struct MessageHeader {
  uint8_t raw[hdr_layout::kMessageHeaderBuffer] = {};
  uint8_t Status() const { return raw[hdr_layout::Status.offset]; }
  int32_t MsgNumber() const {
    return LoadI32LE(raw + hdr_layout::MsgNumber.offset);
  }
  int32_t MsgNumberLink() const {
    return LoadI32LE(raw + hdr_layout::MsgNumberLink.offset);
  }
  uint16_t ExportMark() const {
    return LoadU16LE(raw + hdr_layout::ExportMark.offset);
  }
  void SetMsgNumber(int32_t v) {
    StoreU32LE(raw + hdr_layout::MsgNumber.offset, static_cast<uint32_t>(v));
  }
};

// The open header file of one subboard. The module owns one, CurrentBase,
// and every call below works on it: the position cache and the chain
// memory are the module's, and belong to the one base that is open.
struct MessageBase {
  SharedFile HdrFile;
  PString BaseName;  // the name it was opened under, cut to 8 characters
  SubboardHeader BoardHeader;  // read at the open, not refreshed
};

// Start-up: the module's state set back whole, InitShared on CurrentBase's
// file, exit handler chained; no position cache yet.
void MessageBaseStartup(Heap& heap);
// A pass's start: nothing known yet of whether its bases come from the
// disk (PrefetchingMessageBases), nor of the layout of the last base opened
// (which the first opening reads by), as at start-up.
void BeginMessageBasePass();

// The module's exit handler: closes CurrentBase and frees the position
// cache. Installed by MessageBaseStartup; tests that never halt call it to
// end the module's life.
void MessageBaseExit();

// The module's base, for reading: the file open now, its name and header.
const MessageBase& CurrentBase();
// Closes CurrentBase, finds the subboard by name (the name as given, also
// in the file name Path + name + ".HDR"), opens its header file and reads
// the subboard header; false when no subboard matches or the file cannot be
// opened.
bool OpenMessageBase(const PString& name);
// OpenMessageBase in two steps, for a caller that may already know what the
// header file holds. FindMessageBaseFile closes the base, looks the subboard
// up and gives the header file's name; false when no subboard matches.
// OpenFoundMessageBase then opens that file and reads the subboard header;
// false when the file cannot be opened.
bool FindMessageBaseFile(const PString& name, PString* fileName);
bool OpenFoundMessageBase(const PString& name, const PString& fileName);
// Instead of OpenFoundMessageBase: leaves everything as an open of a file
// whose subboard header is `header` would leave it (the base's name and
// header, the index entry's attribute byte and set, the position cache),
// except that no file is open: the base holds no messages to look up.
void AdoptMessageBaseHeader(const PString& name, const SubboardHeader& header);
// A hint for a pass over many echoes, given for the echoes a few lines
// ahead, in two steps. MessageBaseFileAhead gives the header file that
// OpenMessageBase(name) would open, false when no hint is taken for it:
// hints are taken only once a base of this run was found not wholly in the
// host's cache (a warm pass pays nothing for them), for a subboard that an
// exact index match finds, on the drive of the base open now.
// PrefetchMessageBaseFile then tells the host that the file is to be read
// soon, and it may fetch it from the disk meanwhile; a caller that knows
// the file will not be read after all leaves this step out. Neither
// changes anything that a lookup or an open sees.
bool MessageBaseFileAhead(const PString& name, PString* fileName);
void PrefetchMessageBaseFile(const PString& fileName);
// Whether MessageBaseFileAhead takes hints now: until a base was found not
// in the host's cache it takes none, and a pass need not look for names.
bool PrefetchingMessageBases();
// Closes CurrentBase's file if open and empties the position cache and the
// chain memory; harmless when no base is open.
void CloseMessageBase();
// The record number of the header of message `number` in CurrentBase, or 0.
// After a hit buf holds that record; after a miss the last record read, or
// MsgNumber -1 when the bucket was empty.
int32_t FindMessageHeader(MessageHeader& buf, int32_t number);

// Whether the messages first to last of CurrentBase hold one that is found
// and not exported yet: the first n of first, first + 1, ..., last for which
// FindMessageHeader(buf, n) != 0 and buf.ExportMark() == 0 (stored in
// *number), with the same READ errors, at the same point of the scan, as
// those lookups made one by one; the position cache is left empty, as a
// close leaves it. Numbers that no record reachable through their bucket's
// chain can match are not looked up, so the cost follows the records of the
// file, not the width of the range. False for an empty range (first > last).
bool FindUnexportedMessage(int32_t first, int32_t last,
                           int32_t* number = nullptr);

// How lookups use what the walks of the open base have read (the chain
// memory, see chainmemory.cpp). kAdaptive, the program's: FindMessageHeader
// walks plainly until the base has cost 128 record reads, then through the
// memory; FindUnexportedMessage always uses it. kAlways: both at once.
// kNever: every lookup walks from its bucket, FindUnexportedMessage looks up
// every number (the reference the memory is checked against).
enum class ChainMemoryMode { kAdaptive, kAlways, kNever };
void SetChainMemoryMode(ChainMemoryMode mode);

// The chain memory's budgets: what the record copies (bytes) and the
// remembered steps start within for every base, and how far a large file may
// raise them to fit (a ceiling at or below the start keeps the start). The
// program's own are large enough for 4 Mi records; tests set small ones to
// reach what happens beyond them on a small file. SetChainMemoryBudgets()
// with no arguments puts the program's own back.
void SetChainMemoryBudgets();
void SetChainMemoryBudgets(size_t copyBytes, size_t copyCeiling, size_t steps,
                           size_t stepCeiling);

// The chain walk of FindMessageHeader alone, without the position cache:
// the reference lookup that a faster one is checked against. A chain whose
// links form a cycle ends as a miss once the walk has read more records than
// its links can reach (the file's records and the places of the numbers
// below 1 inside the bucket tables); a link beyond the end of the file is a
// READ error (exit code 2), as for any read.
int32_t WalkMessageChain(MessageHeader& buf, int32_t number);

// What the lookups in CurrentBase have cost since it was opened, counted
// by the module: FindMessageHeader calls, chain walks (from a bucket, or on
// from what the chain memory holds), the records those walks stepped to
// (read, or taken from the memory's copies) and the times a walk's bound or
// a budget asked the file's size. A budget per input in the fuzz target
// makes a file that costs far more than its size a finding of its own.
struct MessageBaseCost {
  int64_t finds = 0;
  int64_t walks = 0;
  int64_t steps = 0;
  int64_t sizeChecks = 0;
};
MessageBaseCost MessageBaseCostSinceOpen();
// A watch on that cost, for the fuzz target: `over` is called (and ends
// the run) as soon as the walks, steps or size checks of the open base pass
// their limit, each limit raised for every FindMessageHeader by perFind
// (stepsPerFind for the steps). Nothing is watched while `over` is null,
// as at start-up.
struct MessageBaseCostLimit {
  int64_t walks = 0;
  int64_t steps = 0;
  int64_t sizeChecks = 0;
  int64_t perFind = 0;
  int64_t stepsPerFind = 0;
  void (*over)(const MessageBaseCost& cost,
               const MessageBaseCostLimit& limit) = nullptr;
};
void SetMessageBaseCostLimit(const MessageBaseCostLimit& limit);

// The position cache's slot of a message number: the number taken as an
// unsigned 32-bit value, mod 127 (so K mod 127 for K >= 0, and a slot in
// 0..126 for every negative number, INT32_MIN included).
int PositionCacheSlot(int32_t number);
// The key-0 bucket of a message number: |number| mod 1024.
int MessageBucket(int32_t number);
// True while the position cache exists (for tests of the low-memory path).
bool HasPositionCache();

}  // namespace torvex
