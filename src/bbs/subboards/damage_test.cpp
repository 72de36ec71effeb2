// Rebuilding the index from damaged name trees: cycles, links past the end
// of the file, a TreeSize that does not match the tree, trees of any height.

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
    v.emplace_back(reinterpret_cast<const char*>(&sqx[at + 3]), std::min<size_t>(sqx[at + 2], 8));
  return v;
}

std::vector<int32_t> RecordNosIn(const td::Bytes& sqx) {
  std::vector<int32_t> v;
  for (size_t at = 0; at + 16 <= sqx.size(); at += 16) v.push_back(sqx[at] | sqx[at + 1] << 8);
  return v;
}

// Five boards A to E (records 1 to 5) in a balanced tree: C at the root,
// A left of C with B right of A, D right of C with E right of D.
td::SubboardDirectoryFile FiveBoards() {
  auto d = td::MakeSubboardDirectory(td::NamedSubboards({"A", "B", "C", "D", "E"}));
  EXPECT_EQ(d.treeRoot, 3);
  EXPECT_EQ(d.left[2], 1);
  EXPECT_EQ(d.right[0], 2);
  EXPECT_EQ(d.right[2], 4);
  EXPECT_EQ(d.right[3], 5);
  return d;
}

using DamagedTreeTest = SubboardTest;

// The walk reads no record twice and writes no more entries than TreeSize
// names; it ends at the first link back to a record already read, or once
// TreeSize entries are written, and the index holds the entries written up
// to there, EntryCount their number. The index file is then trusted by its
// time alone: the next open loads it as it stands, although it does not
// hold TreeSize entries.
TEST_F(DamagedTreeTest, WalkEndsAtACycleOrBeyondTreeSize) {
  struct Case {
    const char* what;
    std::function<void(td::SubboardDirectoryFile&)> damage;
    std::vector<std::string> index;
  } cases[] = {
      {"B's right back to the root", [](auto& d) { d.right[1] = 3; }, {"A", "B"}},
      {"D's left to itself", [](auto& d) { d.left[3] = 4; }, {"A", "B", "C"}},
      {"A's left to the root", [](auto& d) { d.left[0] = 3; }, {}},
      {"E's right to A, TreeSize 10",
       [](auto& d) { d.right[4] = 1; d.treeSize = 10; }, {"A", "B", "C", "D", "E"}},
      {"TreeSize 7", [](auto& d) { d.treeSize = 7; }, {"A", "B", "C", "D", "E"}},
      {"TreeSize 3", [](auto& d) { d.treeSize = 3; }, {"A", "B", "C"}},
      {"TreeSize 1", [](auto& d) { d.treeSize = 1; }, {"A"}},
      {"TreeSize 0", [](auto& d) { d.treeSize = 0; }, {}},
      {"TreeSize 65541 (low word 5)", [](auto& d) { d.treeSize = 65541; },
       {"A", "B", "C", "D", "E"}},
      {"TreeSize -1 (low word 65535)", [](auto& d) { d.treeSize = -1; },
       {"A", "B", "C", "D", "E"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto dir = FiveBoards();
    c.damage(dir);
    WriteDirectory(dir);
    std::filesystem::remove(Sqx());
    ASSERT_TRUE(Open());
    EXPECT_TRUE(Rebuilt());
    EXPECT_EQ(SubboardDirectory().EntryCount, c.index.size());
    EXPECT_EQ(NamesIn(IndexBytes()), c.index);
    // Only names that were written can be found.
    for (const char* n : {"A", "B", "C", "D", "E"}) {
      bool written = std::find(c.index.begin(), c.index.end(), n) != c.index.end();
      const SubboardRecord* r = LookupSubboard(n);
      EXPECT_EQ(r != nullptr, written) << n;
      if (r != nullptr) {
        EXPECT_EQ(r->Name(), PString(n));
      }
    }
    CloseSubboardDirectory();
    ASSERT_TRUE(Open());
    EXPECT_FALSE(Rebuilt());
    EXPECT_EQ(SubboardDirectory().EntryCount, c.index.size());
    EXPECT_EQ(NamesIn(IndexBytes()), c.index);
    CloseSubboardDirectory();
  }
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
  cases.push_back({"leaning left, TreeSize 2",
                   td::MakeSubboardDirectory(td::NamedSubboards({"CCC", "BBB", "AAA"}),
                                             td::TreeShape::kInsertion)});
  cases.back().dir.treeSize = 2;
  for (uint32_t seed = 1; seed <= 5; ++seed) {
    cases.push_back({"20 random names, seed " + std::to_string(seed) + ", TreeSize 19",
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
    for (int32_t n : kept) names.push_back(c.dir.boards[static_cast<size_t>(n - 1)].name);
    WriteDirectory(c.dir);
    std::filesystem::remove(Sqx());
    ASSERT_TRUE(Open());
    EXPECT_EQ(SubboardDirectory().EntryCount, kept.size());
    EXPECT_EQ(NamesIn(IndexBytes()), names);
    EXPECT_EQ(RecordNosIn(IndexBytes()), kept);
    // A name left out is not found as itself (a prefix or substring match
    // may still find a kept name that holds it).
    for (const td::SubboardSpec& b : c.dir.boards) {
      bool isKept = std::find(names.begin(), names.end(), b.name) != names.end();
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
  for (td::TreeShape shape : {td::TreeShape::kRightSpine, td::TreeShape::kLeftSpine}) {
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
