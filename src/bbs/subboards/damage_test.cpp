// Rebuilding the index from damaged name trees: cycles and subtrees linked
// twice, links past the end of the file, a TreeSize that does not match the
// tree, trees of any height.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bbs/subboards/subboards.h"
#include "bbs/subboards/subboards_test_fixture.h"

namespace torvex::testing_subboards {
namespace {

std::vector<std::string> NamesIn(const td::Bytes& sqx) {
  std::vector<std::string> v;
  for (size_t at = 0; at + 16 <= sqx.size(); at += 16)
    v.emplace_back(reinterpret_cast<const char*>(&sqx[at + 3]),
                   std::min<size_t>(sqx[at + 2], 8));
  return v;
}

std::vector<int32_t> RecordNosIn(const td::Bytes& sqx) {
  std::vector<int32_t> v;
  for (size_t at = 0; at + 16 <= sqx.size(); at += 16)
    v.push_back(sqx[at] | sqx[at + 1] << 8);
  return v;
}

// Five boards A to E (records 1 to 5) in a balanced tree: C at the root,
// A left of C with B right of A, D right of C with E right of D.
td::SubboardDirectoryFile FiveBoards() {
  auto d =
      td::MakeSubboardDirectory(td::NamedSubboards({"A", "B", "C", "D", "E"}));
  EXPECT_EQ(d.treeRoot, 3);
  EXPECT_EQ(d.left[2], 1);
  EXPECT_EQ(d.right[0], 2);
  EXPECT_EQ(d.right[2], 4);
  EXPECT_EQ(d.right[3], 5);
  return d;
}

using DamagedTreeTest = SubboardTest;

// The line a rebuild says on stderr about links back to records it has
// read already.
std::string RepeatedLinksLine(const std::string& sl2, int from, int to,
                              int count) {
  return "torvex: damaged subboard tree in DATA\\SUBBOARD.SL2 (" + sl2 +
         "): record " + std::to_string(from) + " links back to record " +
         std::to_string(to) + ", read already; " + std::to_string(count) +
         (count == 1 ? " such link" : " such links") + " taken as none\n";
}

// The walk reads no record twice and writes no more entries than TreeSize
// names. A link to a record already read counts as no link, and the walk
// goes on: every other subboard the tree reaches is in the index, and the
// damage is said once on stderr (the first such link, and how many there
// were). The saved index is loaded by the next open as it stands, which
// says nothing more.
TEST_F(DamagedTreeTest, LinkBackToARecordReadCountsAsNone) {
  const std::vector<std::string> all = {"A", "B", "C", "D", "E"};
  struct Case {
    const char* what;
    std::function<void(td::SubboardDirectoryFile&)> damage;
    std::vector<std::string> index;
    int from, to, count;  // the line said; count 0: none
  } cases[] = {
      {"B's right back to the root", [](auto& d) { d.right[1] = 3; }, all, 2, 3,
       1},
      {"D's left to itself", [](auto& d) { d.left[3] = 4; }, all, 4, 4, 1},
      {"A's left to the root", [](auto& d) { d.left[0] = 3; }, all, 1, 3, 1},
      {"B's right to the root and D's left to itself",
       [](auto& d) {
         d.right[1] = 3;
         d.left[3] = 4;
       },
       all, 2, 3, 2},
      // E is reached through D's right only: no longer reachable.
      {"D's right to B, a subtree linked twice",
       [](auto& d) { d.right[3] = 2; },
       {"A", "B", "C", "D"},
       4,
       2,
       1},
      {"E's right to A, TreeSize 10",
       [](auto& d) {
         d.right[4] = 1;
         d.treeSize = 10;
       },
       all, 5, 1, 1},
      // The walk ends at TreeSize entries, before E's link is read.
      {"E's right to A, TreeSize 4",
       [](auto& d) {
         d.right[4] = 1;
         d.treeSize = 4;
       },
       {"A", "B", "C", "D"},
       0,
       0,
       0},
      {"TreeSize 7", [](auto& d) { d.treeSize = 7; }, all, 0, 0, 0},
      {"TreeSize 3", [](auto& d) { d.treeSize = 3; }, {"A", "B", "C"}, 0, 0, 0},
      {"TreeSize 1", [](auto& d) { d.treeSize = 1; }, {"A"}, 0, 0, 0},
      {"TreeSize 0", [](auto& d) { d.treeSize = 0; }, {}, 0, 0, 0},
      {"TreeSize 65541 (low word 5)", [](auto& d) { d.treeSize = 65541; }, all,
       0, 0, 0},
      {"TreeSize -1 (low word 65535)", [](auto& d) { d.treeSize = -1; }, all, 0,
       0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto dir = FiveBoards();
    c.damage(dir);
    WriteDirectory(dir);
    std::filesystem::remove(Sqx());
    testing::internal::CaptureStderr();
    ASSERT_TRUE(Open());
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        c.count == 0 ? "" : RepeatedLinksLine(Sl2(), c.from, c.to, c.count));
    EXPECT_TRUE(Rebuilt());
    EXPECT_EQ(SubboardDirectory().EntryCount, c.index.size());
    EXPECT_EQ(NamesIn(IndexBytes()), c.index);
    // Only names that were written can be found.
    for (const std::string& n : all) {
      bool written =
          std::find(c.index.begin(), c.index.end(), n) != c.index.end();
      const SubboardRecord* r = LookupSubboard(PString(n));
      EXPECT_EQ(r != nullptr, written) << n;
      if (r != nullptr) {
        EXPECT_EQ(r->Name(), PString(n));
      }
    }
    CloseSubboardDirectory();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(Open());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(Rebuilt());
    EXPECT_EQ(SubboardDirectory().EntryCount, c.index.size());
    EXPECT_EQ(NamesIn(IndexBytes()), c.index);
    CloseSubboardDirectory();
  }
}

// Seven boards AAA to GGG in a balanced tree, DDD at the root, CCC the
// right child of BBB; CCC's right links back to AAA, the leftmost leaf.
TEST_F(DamagedTreeTest, LeafLinkingBackToTheFirstLeafLosesNoBoard) {
  const std::vector<std::string> names = {"AAA", "BBB", "CCC", "DDD",
                                          "EEE", "FFF", "GGG"};
  auto dir = td::MakeSubboardDirectory(td::NamedSubboards(names));
  ASSERT_EQ(dir.treeRoot, 4);
  ASSERT_EQ(dir.right[1], 3);
  ASSERT_EQ(dir.right[2], 0);
  dir.right[2] = 1;
  WriteDirectory(dir);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(Open());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            RepeatedLinksLine(Sl2(), 3, 1, 1));
  EXPECT_EQ(NamesIn(IndexBytes()), names);
  EXPECT_EQ(RecordNosIn(IndexBytes()),
            (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7}));
  for (const std::string& n : names) {
    const SubboardRecord* r = LookupSubboard(PString(n));
    ASSERT_NE(r, nullptr) << n;
    EXPECT_EQ(r->Name(), PString(n));
  }
  CloseSubboardDirectory();
}

// The record numbers of an in-order walk of the tree, recursive and without
// any bound, as far as the first `limit` of them.
void InOrder(const td::SubboardDirectoryFile& d, int32_t n, size_t limit,
             std::vector<int32_t>& out) {
  if (n == 0 || out.size() == limit) return;
  InOrder(d, d.left[static_cast<size_t>(n - 1)], limit, out);
  if (out.size() == limit) return;
  out.push_back(n);
  InOrder(d, d.right[static_cast<size_t>(n - 1)], limit, out);
}

// A TreeSize below the tree's size keeps the first TreeSize names in name
// order, however many records the walk reads before it writes the first.
TEST_F(DamagedTreeTest, TreeSizeBelowTheTreeKeepsItsFirstNames) {
  struct Case {
    std::string what;
    td::SubboardDirectoryFile dir;
  };
  std::vector<Case> cases;
  // Inserted in this order the tree leans left: CCC, its left BBB, its left
  // AAA. The walk reads all three before it writes AAA.
  cases.push_back(
      {"leaning left, TreeSize 2",
       td::MakeSubboardDirectory(td::NamedSubboards({"CCC", "BBB", "AAA"}),
                                 td::TreeShape::kInsertion)});
  cases.back().dir.treeSize = 2;
  for (uint32_t seed = 1; seed <= 5; ++seed) {
    cases.push_back(
        {"20 random names, seed " + std::to_string(seed) + ", TreeSize 19",
         td::MakeSubboardDirectory(
             td::NamedSubboards(td::GeneratedSubboardNames(20, seed)),
             td::TreeShape::kInsertion)});
    cases.back().dir.treeSize = 19;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int32_t> kept;
    InOrder(c.dir, c.dir.treeRoot, static_cast<size_t>(c.dir.treeSize), kept);
    ASSERT_EQ(kept.size(), static_cast<size_t>(c.dir.treeSize));
    std::vector<std::string> names;
    names.reserve(kept.size());
    for (int32_t n : kept)
      names.push_back(c.dir.boards[static_cast<size_t>(n - 1)].name);
    WriteDirectory(c.dir);
    std::filesystem::remove(Sqx());
    ASSERT_TRUE(Open());
    EXPECT_EQ(SubboardDirectory().EntryCount, kept.size());
    EXPECT_EQ(NamesIn(IndexBytes()), names);
    EXPECT_EQ(RecordNosIn(IndexBytes()), kept);
    // A name left out is not found as itself (a prefix or substring match
    // may still find a kept name that holds it).
    for (const td::SubboardSpec& b : c.dir.boards) {
      bool isKept =
          std::find(names.begin(), names.end(), b.name) != names.end();
      const SubboardRecord* r = LookupSubboard(PString(b.name));
      EXPECT_EQ(r != nullptr && r->Name() == PString(b.name), isKept) << b.name;
    }
    CloseSubboardDirectory();
  }
}

TEST_F(DamagedTreeTest, LinkPastTheEndIsAReadError) {
  struct Case {
    const char* what;
    std::function<void(td::SubboardDirectoryFile&)> damage;
  } cases[] = {
      {"left past the end", [](auto& d) { d.left[0] = 6; }},
      {"right far past the end", [](auto& d) { d.right[3] = 100000; }},
      {"negative right", [](auto& d) { d.right[1] = -5; }},
      {"root past the end", [](auto& d) { d.treeRoot = 9; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto dir = FiveBoards();
    c.damage(dir);
    WriteDirectory(dir);
    std::filesystem::remove(Sqx());
    EXPECT_EXIT(Open(), ::testing::ExitedWithCode(2),
                "READ Error 100 on file DATA.SUBBOARD\\.SL2");
  }
}

// A walk cut short by a fatal read error leaves an older index file as old
// as it was: the close at program end must not make it look current.
TEST_F(DamagedTreeTest, FatalErrorDuringRebuildLeavesTheStaleIndexStale) {
  auto good = FiveBoards();
  td::Bytes stale = td::SubboardIndexFile(good);
  auto dir = good;
  dir.right[3] = 6;  // D's right past the end
  WriteDirectory(dir);
  WriteIndex(stale, kBaseTime - 2);
  EXPECT_EXIT(Open(), ::testing::ExitedWithCode(2), "READ Error 100");
  EXPECT_EQ(td::FileTime(Sqx()), kBaseTime - 2);
  EXPECT_EQ(IndexBytes(), stale);
}

TEST_F(DamagedTreeTest, TreesOfAnyHeightAreWalkedWithoutRecursion) {
  const int kCount = 65535;
  auto names = td::GeneratedSubboardNames(kCount, 11);
  for (td::TreeShape shape :
       {td::TreeShape::kRightSpine, td::TreeShape::kLeftSpine}) {
    SCOPED_TRACE(static_cast<int>(shape));
    auto dir = td::MakeSubboardDirectory(td::NamedSubboards(names), shape);
    WriteDirectory(dir);
    std::filesystem::remove(Sqx());
    ASSERT_TRUE(Open());
    EXPECT_EQ(SubboardDirectory().EntryCount, kCount);
    EXPECT_TRUE(IndexBytes() == td::SubboardIndexFile(dir));
    CloseSubboardDirectory();
  }
}

}  // namespace
}  // namespace torvex::testing_subboards
