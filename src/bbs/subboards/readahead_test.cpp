// The tree walk reads the directory's records ahead, a run at a time, and
// the name search keeps copies of its first probes: large directories of
// every shape still give the index a correct walk gives, whether the runs
// can be read ahead or not (another program holding a lock in them), and
// every name is found where a plain binary search finds it.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bbs/subboards/subboards.h"
#include "bbs/subboards/subboards_test_fixture.h"
#include "mem/blockstore.h"

namespace torvex::testing_subboards {
namespace {

// The binary search of the index as the lookup describes it, one 16-byte
// read of the block per probe: the reference for the search with copies.
uint16_t PlainSearch(const PString& name) {
  const SubboardDirectoryState& st = SubboardDirectory();
  int32_t lo = 1, hi = st.EntryCount;
  while (lo <= hi) {
    int32_t mid = (lo + hi) / 2;
    SubboardIndexEntry e;
    ReadBlockRecord(st.IndexHandle, &e, mid, 16);
    uint8_t c = CompareNoCase(EntryName(e), name);
    if (c == 1)
      lo = mid + 1;
    else if (c == 3)
      hi = mid - 1;
    else
      return static_cast<uint16_t>(mid);
  }
  return 0;
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

TEST_F(SubboardTest, LargeDirectoriesWalkAndSearchAsPlainReadsDo) {
  struct Case {
    int count;
    td::TreeShape shape;
    uint16_t recordSize;
    int32_t firstRecordPos;
    bool runsLocked;  // every region test larger than a record is refused
    // Region tests larger than a record that reach into records
    // lockedFrom..lockedTo are refused (0: none).
    int32_t lockedFrom = 0, lockedTo = 0;
    int32_t extraTreeSize = 0;  // TreeSize claims this many more records
  };
  const Case cases[] = {
      {6000, td::TreeShape::kBalanced, 160, 24, false},
      {6000, td::TreeShape::kInsertion, 128, 50, false},
      {3000, td::TreeShape::kBalanced, 100, 24, true},
      {1500, td::TreeShape::kLeftSpine, 160, 24, false},
      {1, td::TreeShape::kBalanced, 128, 24, false},
      // One run held by another program while the walk starts: its
      // records are read one by one, the runs around it are copied.
      {6000, td::TreeShape::kInsertion, 160, 24, false, 2000, 2100},
      // A header that claims more records than the file holds.
      {2500, td::TreeShape::kInsertion, 160, 24, false, 0, 0, 4000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " records of " +
                 std::to_string(c.recordSize));
    CloseSubboardDirectory();
    std::vector<std::string> names = td::GeneratedSubboardNames(c.count, 11);
    auto dir = td::MakeSubboardDirectory(td::NamedSubboards(names), c.shape,
                                         c.recordSize, c.firstRecordPos);
    dir.treeSize += c.extraTreeSize;
    WriteDirectory(dir);
    std::filesystem::remove(Sqx());
    auto recordPos = [&](int32_t n) {
      return int64_t{c.firstRecordPos} + int64_t{n - 1} * c.recordSize;
    };
    files_.onTestRegion = [&](int64_t pos, uint32_t count) {
      if (count <= c.recordSize) return -1;
      if (c.runsLocked) return 33;
      bool reaches = c.lockedTo > 0 && pos < recordPos(c.lockedTo + 1) &&
                     pos + count > recordPos(c.lockedFrom);
      return reaches ? 33 : -1;
    };
    ASSERT_TRUE(Open());
    files_.onTestRegion = nullptr;
    ASSERT_TRUE(Rebuilt());
    EXPECT_EQ(IndexBytes(), td::SubboardIndexFile(dir));

    // Every name, in upper and in lower case, and names that are not there.
    std::vector<std::string> asked = names;
    for (size_t i = 0; i < names.size(); i += 7)
      asked.push_back(Lower(names[i]));
    for (size_t i = 0; i < names.size(); i += 13)
      asked.push_back(names[i] + "Z");
    asked.push_back("");
    for (const std::string& n : asked) {
      PString name(n);
      uint16_t want = PlainSearch(name);
      ASSERT_EQ(FindSubboardIndex(name), want) << n;
    }
    for (size_t i = 0; i < names.size(); i += 5) {
      const SubboardRecord* r = LookupSubboard(PString(names[i]));
      ASSERT_NE(r, nullptr) << names[i];
      EXPECT_EQ(r->Name().Str(), names[i]);
    }
  }
}

// An entry the lookup rewrites (its attributes brought in step with the
// message base) reads back changed, also where the search keeps a copy.
TEST_F(SubboardTest, ARewrittenEntryIsSeenThroughTheProbeCopies) {
  std::vector<std::string> names = td::GeneratedSubboardNames(2000, 3);
  auto dir = td::MakeSubboardDirectory(td::NamedSubboards(names));
  WriteDirectory(dir);
  ASSERT_TRUE(Open());
  // The first probe of every search: the middle entry.
  const SubboardDirectoryState& st = SubboardDirectory();
  uint16_t mid = static_cast<uint16_t>((1 + st.EntryCount) / 2);
  SubboardIndexEntry e;
  ReadBlockRecord(st.IndexHandle, &e, mid, 16);
  PString name = EntryName(e);
  ASSERT_EQ(FindSubboardIndex(name), mid);
  SubboardHeader h;
  h.raw[0] = 0x5A;
  h.raw[2] = 0x81;
  SyncSubboardIndexEntry(name, h);
  EXPECT_TRUE(st.IndexDirty);
  ReadBlockRecord(st.IndexHandle, &e, mid, 16);
  EXPECT_EQ(e.Attr, 0x5A);
  EXPECT_EQ(e.AttrSet[0], 0x81);
  EXPECT_EQ(FindSubboardIndex(name), mid);
  // A second sync finds the entry as changed: nothing differs now.
  CloseSubboardDirectory();
  ASSERT_TRUE(Open());
  SyncSubboardIndexEntry(name, h);
  EXPECT_FALSE(SubboardDirectory().IndexDirty);
}

}  // namespace
}  // namespace torvex::testing_subboards
