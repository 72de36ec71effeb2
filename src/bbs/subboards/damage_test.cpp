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

// The walk reads no record twice and no more records than TreeSize names;
// it ends at the first link that would break either rule, and the index
// holds the entries written up to there, EntryCount their number. Such an
// index never matches TreeSize, so every later open rebuilds it again.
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
    bool matchesTreeSize = static_cast<uint16_t>(dir.treeSize) == c.index.size();
    ASSERT_TRUE(Open());
    EXPECT_EQ(Rebuilt(), !matchesTreeSize);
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
