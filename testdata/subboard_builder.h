// Builders of the subboard directory SUBBOARD.SL2 and of its sorted index
// SUBBOARD.SQX, for unit tests, end-to-end tests, fuzz seeds and benchmarks.
//
// The files are written in the layouts of bbs/layout/subboard_layout.h:
// the generic header's record size and position of record 1, TreeRoot and
// TreeSize, zeros elsewhere in the header; record n at firstRecordPos +
// (n - 1) * recordSize with Left, Right, Name, Path, Attr and AttrSet
// (member k = bit k of the uint32). Fields that do not fit a short record
// are cut; a longer record pads with zeros.
//
// Typical use:
//   auto dir = MakeSubboardDirectory(NamedSubboards({"NET", "LOCAL", "ABC"}));
//   dir.Write(dataDir + "/SUBBOARD.SL2");              // a balanced tree
//   WriteFile(dataDir + "/SUBBOARD.SQX", SubboardIndexFile(dir));
//   SetFileTime(dataDir + "/SUBBOARD.SQX", kSomeTime);  // same time, ...
// Damage is done on the plain fields before Write: dir.right[2] = 1 (a
// cycle), dir.left[0] = 999 (a link past the end), dir.treeSize = 7,
// dir.recordSize = 0 or 200.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bbs/layout/subboard_layout.h"
#include "builders.h"

namespace torvex::testdata {

// One subboard as stored in its directory record.
struct SubboardSpec {
  std::string name;  // stored as up to 8 characters (longer ones are cut)
  std::string path;  // stored as up to 81 characters
  uint8_t attr = 0;
  uint32_t attrSet = 0;  // set member k = bit k
};

// Subboards with the given names, empty paths and attributes 0.
std::vector<SubboardSpec> NamedSubboards(const std::vector<std::string>& names);

// count names unique ignoring case, upper-case letters and digits, 1 to 8
// characters, in an order shuffled by seed (a good insertion order for a
// tree of moderate depth). The same arguments give the same list.
std::vector<std::string> GeneratedSubboardNames(int count, uint32_t seed = 1);

// How the name tree is linked.
enum class TreeShape {
  kBalanced,    // of minimal height, whatever the order of the records
  kInsertion,   // each record inserted in record order into a binary search
                // tree (equal names go right): the shape follows the order.
                // Costs O(n * height): sorted input makes a chain of n.
  kRightSpine,  // a chain: the root is the first name, each Right the next
  kLeftSpine,   // a chain: the root is the last name, each Left the previous
};

// The BBS's name order: ASCII a-z folded to A-Z, then signed 8-bit
// comparison (codes 128-255 before 0-127), the shorter text first.
// Returns <0, 0 or >0.
int CompareSubboardNames(const std::string& a, const std::string& b);

// A SUBBOARD.SL2 image. Every field may be changed before Serialize/Write.
struct SubboardDirectoryFile {
  std::vector<SubboardSpec> boards;  // record n is boards[n - 1]
  std::vector<int32_t> left;         // Left of record n at [n - 1]
  std::vector<int32_t> right;        // Right of record n at [n - 1]
  int32_t treeRoot = 0;
  int32_t treeSize = 0;
  uint16_t recordSize = 128;
  // At least the header's end, or records overlap the header.
  int32_t firstRecordPos = subboard_directory_layout::kHeaderEnd;
  // Record numbers in name order, as a correct in-order walk of the tree
  // made by MakeSubboardDirectory visits them. Damage does not change it.
  std::vector<int32_t> nameOrder;

  Bytes Serialize() const;
  void Write(const std::string& hostPath) const;
};

// Records in the given order (record n = boards[n - 1]), linked as a tree of
// the given shape; TreeSize = the number of boards, TreeRoot = its root (0
// for none).
SubboardDirectoryFile MakeSubboardDirectory(
    std::vector<SubboardSpec> boards, TreeShape shape = TreeShape::kBalanced,
    uint16_t recordSize = 128,
    int32_t firstRecordPos = subboard_directory_layout::kHeaderEnd);

// One 16-byte entry of SUBBOARD.SQX.
struct IndexEntrySpec {
  uint16_t recordNo = 0;
  std::string name;  // up to 8 characters stored
  uint8_t attr = 0;
  uint32_t attrSet = 0;
};
Bytes SubboardIndexBytes(const std::vector<IndexEntrySpec>& entries);

// The SUBBOARD.SQX that a correct rebuild of dir writes: one entry per
// record of dir.nameOrder (record number, name cut to 8, Attr, AttrSet).
Bytes SubboardIndexFile(const SubboardDirectoryFile& dir);

// Sets a host file's modification time to unixSeconds (utimensat). DOS file
// times have a resolution of two seconds: use even values, and steps of 2.
void SetFileTime(const std::string& hostPath, int64_t unixSeconds);
// The host file's modification time in Unix seconds, or -1 when missing.
int64_t FileTime(const std::string& hostPath);

}  // namespace torvex::testdata
