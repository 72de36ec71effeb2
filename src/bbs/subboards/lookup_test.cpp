// The name comparison, the lookup of a subboard by name, and the upkeep of
// index entries from message-base headers.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bbs/subboards/subboards.h"
#include "bbs/subboards/subboards_test_fixture.h"

namespace torvex::testing_subboards {
namespace {

using Op = FaultFileService::Op;

TEST(CompareNoCaseTest, OrderOfTheIndex) {
  const std::string longA(200, 'A');
  const std::string midA(127, 'a');
  struct Case {
    std::string a, b;
    uint8_t result;
  } cases[] = {
      {"abc", "ABC", 2},
      {"AB", "ABC", 1},
      {"B", "ab", 3},
      {"", "", 2},
      {"", "A", 1},
      {"\x80", "A", 1},  // codes 128 and up sort before everything
      {"A", "\xFF", 3},
      {"\xFF", "\x80", 3},  // -1 after -128
      {"[", "a", 3},        // a folds to A (41h), below [ (5Bh)
      {"\xE0"
       "bc",
       "\xC0"
       "BC",
       3},  // only a-z fold
      {"\xE0"
       "BC",
       "\xE0"
       "bc",
       2},
      {longA, midA, 3},  // lengths compare as unsigned counts
      {midA, longA, 1},
      {longA, longA, 2},
      {longA + "B", longA + "a", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a.substr(0, 10) + " / " + c.b.substr(0, 10));
    EXPECT_EQ(CompareNoCase(PString(c.a), PString(c.b)), c.result);
  }
}

// The Path the tests give record n, so a record read back shows its number.
std::string PathOf(size_t n) {
  std::string p = std::to_string(n);
  p.insert(p.begin(), 'P');
  return p;
}

using LookupTest = SubboardTest;

TEST_F(LookupTest, ClosedDirectoryFindsNothing) {
  EXPECT_EQ(LookupSubboard("NET"), nullptr);
  EXPECT_EQ(LookupSubboard(""), nullptr);
  EXPECT_EQ(FindSubboardIndex("NET"), 0);
  WriteDirectory(td::MakeSubboardDirectory(td::NamedSubboards({"NET"})));
  ASSERT_TRUE(Open());
  ASSERT_NE(LookupSubboard("NET"), nullptr);
  CloseSubboardDirectory();
  EXPECT_FALSE(SubboardLookupCache().CacheValid);
  EXPECT_EQ(LookupSubboard("NET"), nullptr);
  EXPECT_EQ(FindSubboardIndex("NET"), 0);
}

// Each case has its own directory: the records in record order, and either
// the index a rebuild makes or an index file of its own.
TEST_F(LookupTest, CacheExactPrefixSubstring) {
  struct Case {
    const char* what;
    std::vector<std::string> records;
    std::vector<td::IndexEntrySpec> index;  // empty: rebuilt from the tree
    std::string query;
    std::string found;  // name of the record handed out; "" for none
  } cases[] = {
      {"exact, other case", {"NET", "NETMAIL", "ABC"}, {}, "abc", "ABC"},
      {"exact beats prefix", {"NETMAIL", "NET"}, {}, "net", "NET"},
      {"prefix", {"NETMAIL", "NET", "ABC"}, {}, "NE", "NET"},
      {"prefix, longer name", {"NETMAIL", "NET", "ABC"}, {}, "NETM", "NETMAIL"},
      {"substring", {"LOCALNET", "ABC", "ZNETZ"}, {}, "NET", "LOCALNET"},
      {"case counts after the exact step",
       {"NET", "NETMAIL", "LOCALNET"},
       {},
       "ne",
       ""},
      {"substring in another case", {"LOCALNET"}, {}, "cal", ""},
      {"no match", {"NET", "ABC"}, {}, "XYZ", ""},
      {"longer than any name", {"NETMAIL"}, {}, "NETMAILXX", ""},
      {"empty name: first entry with a record",
       {"CCC", "BBB", "AAA"},
       {{0, "AAA"}, {2, "BBB"}, {1, "CCC"}},
       "",
       "BBB"},
      {"exact hit without a record ends the lookup",
       {"NETMAIL", "NET"},
       {{0, "NET"}, {1, "NETMAIL"}},
       "NET",
       ""},
      {"prefix skips entries without a record",
       {"NETMAIL", "NET"},
       {{0, "NET"}, {1, "NETMAIL"}},
       "NE",
       "NETMAIL"},
      // An index out of order: the search misses NET, the prefix scan first
      // takes NETX, then NET itself replaces it.
      {"full match replaces the first prefix match",
       {"NETX", "ZZZ", "NET"},
       {{1, "NETX"}, {2, "ZZZ"}, {3, "NET"}},
       "NET",
       "NET"},
      {"substring skips entries without a record",
       {"XNET", "YNET"},
       {{0, "XNET"}, {2, "YNET"}},
       "NET",
       "YNET"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto dir = td::MakeSubboardDirectory(td::NamedSubboards(c.records));
    for (size_t i = 0; i < dir.boards.size(); ++i)
      dir.boards[i].path = PathOf(i + 1);
    WriteDirectory(dir);
    if (c.index.empty()) {
      std::filesystem::remove(Sqx());
    } else {
      WriteIndex(td::SubboardIndexBytes(c.index));
    }
    ASSERT_TRUE(Open());
    ASSERT_EQ(Rebuilt(), c.index.empty());
    const SubboardRecord* r = LookupSubboard(PString(c.query));
    if (c.found.empty()) {
      EXPECT_EQ(r, nullptr);
      EXPECT_FALSE(SubboardLookupCache().CacheValid);
    } else {
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->Name(), PString(c.found));
      // The whole record was read: its path names its record number.
      size_t rec = std::find(c.records.begin(), c.records.end(), c.found) -
                   c.records.begin() + 1;
      EXPECT_EQ(r->Path(), PString(PathOf(rec)));
      EXPECT_TRUE(SubboardLookupCache().CacheValid);
    }
    CloseSubboardDirectory();
  }
}

TEST_F(LookupTest, CacheAnswersTheSameNameWithoutReading) {
  WriteDirectory(
      td::MakeSubboardDirectory(td::NamedSubboards({"NET", "ABC", "GAMES"})));
  ASSERT_TRUE(Open());
  const SubboardRecord* r = LookupSubboard("NET");
  ASSERT_NE(r, nullptr);
  uint16_t cached = SubboardLookupCache().CachedIndex;
  EXPECT_EQ(cached, FindSubboardIndex("NET"));

  files_.ResetCounts();
  EXPECT_EQ(LookupSubboard("NET"), r);
  EXPECT_EQ(files_.Calls(Op::kReadAt), 0);
  // The cache matches exact bytes only; another case is looked up again.
  EXPECT_EQ(LookupSubboard("net"), r);
  EXPECT_EQ(files_.Calls(Op::kReadAt), 1);
  // A failed lookup leaves the cache as it was.
  EXPECT_EQ(LookupSubboard("XYZ"), nullptr);
  EXPECT_TRUE(SubboardLookupCache().CacheValid);
  EXPECT_EQ(r->Name(), PString("NET"));
  CloseSubboardDirectory();
}

// A damaged index file whose name length byte is above 8: the name counts as
// its 8 characters, and nothing beyond the entry is read.
TEST_F(LookupTest, IndexNameLengthAboveEightCountsAsEight) {
  auto dir = td::MakeSubboardDirectory(td::NamedSubboards({"ABCDEFGH", "ZZ"}));
  WriteDirectory(dir);
  td::Bytes sqx = td::SubboardIndexFile(dir);
  sqx[2] = 0xFF;  // entry 1: ABCDEFGH
  WriteIndex(sqx);
  ASSERT_TRUE(Open());
  ASSERT_FALSE(Rebuilt());
  EXPECT_EQ(FindSubboardIndex("abcdefgh"), 1);
  const SubboardRecord* r = LookupSubboard("CDEFGH");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Name(), PString("ABCDEFGH"));
  EXPECT_EQ(LookupSubboard("ABCDEFGHI"), nullptr);
  CloseSubboardDirectory();
}

SubboardHeader HeaderWith(uint16_t attr, uint32_t set) {
  SubboardHeader h;
  h.raw[0] = static_cast<uint8_t>(attr);
  h.raw[1] = static_cast<uint8_t>(attr >> 8);
  for (int i = 0; i < 4; ++i)
    h.raw[2 + i] = static_cast<uint8_t>(set >> (8 * i));
  return h;
}

TEST_F(LookupTest, HeaderThatDiffersMarksTheIndexDirty) {
  struct Case {
    const char* what;
    uint16_t hdrAttr;
    uint32_t hdrSet;
    bool dirty;
  } cases[] = {
      {"same", 0x05, 0x00010001, false},
      {"attribute byte", 0x06, 0x00010001, true},
      {"set", 0x05, 0x80010001, true},
      {"high byte of the attribute word", 0x0105, 0x00010001, true},
  };
  auto boards = td::NamedSubboards({"NET", "ABC", "GAMES"});
  boards[2].attr = 0x05;
  boards[2].attrSet = 0x00010001;
  auto dir = td::MakeSubboardDirectory(boards);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteDirectory(dir);
    WriteIndex(td::SubboardIndexFile(dir));
    ASSERT_TRUE(Open());
    ASSERT_FALSE(Rebuilt());
    ASSERT_NE(LookupSubboard("GAMES"), nullptr);
    files_.ResetCounts();
    SyncSubboardIndexEntry("games", HeaderWith(c.hdrAttr, c.hdrSet));
    EXPECT_EQ(SubboardDirectory().IndexDirty, c.dirty);
    // Touching the cached entry empties the cache.
    EXPECT_FALSE(SubboardLookupCache().CacheValid);
    uint16_t i = FindSubboardIndex("GAMES");
    SubboardIndexEntry e;
    ReadBlockRecord(SubboardDirectory().IndexHandle, &e, i, 16);
    EXPECT_EQ(e.Attr, static_cast<uint8_t>(c.hdrAttr));
    CloseSubboardDirectory();
    EXPECT_EQ(files_.Calls(Op::kCreateTemp), c.dirty ? 1 : 0);
    td::Bytes sqx = IndexBytes();
    uint32_t set = sqx[(i - 1) * 16 + 12] | sqx[(i - 1) * 16 + 13] << 8 |
                   sqx[(i - 1) * 16 + 14] << 16 |
                   uint32_t(sqx[(i - 1) * 16 + 15]) << 24;
    EXPECT_EQ(sqx[(i - 1) * 16 + 11],
              c.dirty ? static_cast<uint8_t>(c.hdrAttr) : 0x05);
    EXPECT_EQ(set, c.dirty ? c.hdrSet : 0x00010001u);
  }
}

TEST_F(LookupTest,
       SyncOfAnotherEntryKeepsTheCacheAndUnknownNamesChangeNothing) {
  auto dir = td::MakeSubboardDirectory(td::NamedSubboards({"NET", "ABC"}));
  WriteDirectory(dir);
  ASSERT_TRUE(Open());
  ASSERT_NE(LookupSubboard("NET"), nullptr);
  SyncSubboardIndexEntry("ABC", HeaderWith(1, 0));
  EXPECT_TRUE(SubboardLookupCache().CacheValid);
  EXPECT_TRUE(SubboardDirectory().IndexDirty);
  CloseSubboardDirectory();
  ASSERT_TRUE(Open());
  SyncSubboardIndexEntry("NOSUCH", HeaderWith(1, 0));
  EXPECT_FALSE(SubboardDirectory().IndexDirty);
  CloseSubboardDirectory();
}

// The search for a name just looked for is not made again while the index
// stands, but what it hands out is read as ever: a record a node rewrote
// since is read as it is now, an entry a sync wrote is the one kept, and a
// new index (the directory reopened after a node changed it) is searched
// afresh, for names found and not found before.
TEST_F(LookupTest, ARepeatedNameIsReadAsItStandsNow) {
  auto boards = td::NamedSubboards({"NET", "ABC", "GAMES"});
  for (size_t k = 0; k < boards.size(); ++k) boards[k].path = PathOf(k + 1);
  WriteDirectory(td::MakeSubboardDirectory(boards));
  ASSERT_TRUE(Open());
  ASSERT_NE(LookupSubboard("GAMES"), nullptr);
  SyncSubboardIndexEntry("GAMES", HeaderWith(0x07, 0x3));  // empties the cache
  EXPECT_EQ(LookupSubboard("ZZZ"), nullptr);

  // A node gives GAMES another path while the directory is open.
  boards[2].path = "MOVED";
  WriteDirectory(td::MakeSubboardDirectory(boards));
  files_.ResetCounts();
  const SubboardRecord* r = LookupSubboard("GAMES");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Path(), PString("MOVED"));
  EXPECT_EQ(files_.Calls(Op::kReadAt), 1);
  uint16_t i = FindSubboardIndex("GAMES");
  SubboardIndexEntry e;
  ReadBlockRecord(SubboardDirectory().IndexHandle, &e, i, 16);
  EXPECT_EQ(e.Attr, 0x07);
  EXPECT_EQ(LookupSubboard("ZZZ"), nullptr);
  CloseSubboardDirectory();

  // Reopened on directories whose records lie in another order, with ZZZ
  // among them and then not: every name is where the new index has it. Each
  // reopening starts with the name the search was last asked for.
  struct Case {
    const char* name;
    const char* path;  // "": none
  };
  struct Phase {
    std::vector<std::string> records;  // paths P1, P2, ... in this order
    std::vector<Case> cases;
  } phases[] = {
      {{"ZZZ", "GAMES", "NET"},
       {{"ZZZ", "P1"}, {"GAMES", "P2"}, {"ABC", ""}, {"NET", "P3"}}},
      {{"NET", "ABC", "GAMES"}, {{"NET", "P1"}, {"ZZZ", ""}}},
  };
  for (const Phase& ph : phases) {
    std::remove(Sqx().c_str());
    auto specs = td::NamedSubboards(ph.records);
    for (size_t k = 0; k < specs.size(); ++k) specs[k].path = PathOf(k + 1);
    WriteDirectory(td::MakeSubboardDirectory(specs));
    ASSERT_TRUE(Open());
    for (const Case& c : ph.cases) {
      SCOPED_TRACE(c.name);
      r = LookupSubboard(c.name);
      if (*c.path == 0) {
        EXPECT_EQ(r, nullptr);
        EXPECT_EQ(FindSubboardIndex(c.name), 0);
        continue;
      }
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->Path(), PString(c.path));
      EXPECT_EQ(FindSubboardIndex(c.name), SubboardLookupCache().CachedIndex);
    }
    CloseSubboardDirectory();
  }
}

}  // namespace
}  // namespace torvex::testing_subboards
