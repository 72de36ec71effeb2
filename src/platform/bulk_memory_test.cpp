#include "platform/bulk_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace torvex {
namespace {

struct Taken {
  uint8_t* p;
  size_t n;
  uint8_t fill;
};

// Sizes from a few bytes to beyond a huge page, with mixed alignments: every
// block is aligned as asked and keeps its bytes while the others are written.
std::vector<Taken> TakeMany(BulkArena& a, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Taken> taken;
  const size_t sizes[] = {
      1, 12, 100, 4096, 12 * 1024 + 64, 300 * 1024, (3u << 20) + 5};
  for (int i = 0; i < 200; ++i) {
    size_t n = sizes[rng() % (i % 50 == 49 ? 7 : 6)];
    size_t align = size_t{1} << (rng() % 7);
    uint8_t* p = static_cast<uint8_t*>(a.Allocate(n, align));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u);
    uint8_t fill = static_cast<uint8_t>(rng());
    std::memset(p, fill, n);
    taken.push_back(Taken{p, n, fill});
  }
  return taken;
}

void ExpectIntact(const std::vector<Taken>& taken) {
  for (const Taken& t : taken)
    for (size_t k = 0; k < t.n; k += 997)
      ASSERT_EQ(t.p[k], t.fill) << "a block was overwritten by another";
}

TEST(BulkArenaTest, BlocksAreAlignedAndApart) {
  BulkArena a;
  ExpectIntact(TakeMany(a, 1));
  EXPECT_GT(a.Reserved(), a.Used() / 2);
}

TEST(BulkArenaTest, ResetReusesThePiecesInPlace) {
  BulkArena a;
  void* first = a.Allocate(64);
  TakeMany(a, 2);
  const size_t held = a.Reserved();
  a.Reset();
  EXPECT_EQ(a.Used(), 0u);
  EXPECT_EQ(a.Allocate(64), first);
  ExpectIntact(TakeMany(a, 2));
  EXPECT_EQ(a.Reserved(), held) << "the same uses again needed no new memory";
  a.Release();
  EXPECT_EQ(a.Reserved(), 0u);
  ExpectIntact(TakeMany(a, 3));
}

TEST(BulkArenaTest, ContainersGrowInTheArena) {
  BulkArena a;
  std::vector<int, BulkAllocator<int>> v{BulkAllocator<int>(&a)};
  for (int i = 0; i < 100000; ++i) v.push_back(i);
  for (int i = 0; i < 100000; i += 991) ASSERT_EQ(v[static_cast<size_t>(i)], i);
  EXPECT_GE(a.Used(), 100000 * sizeof(int));
}

// Blocks expected are served from one piece that holds them all and no
// more (whole huge pages and the rest in 4 KB, or one more huge page for a
// rest of half of one or more), whatever the pieces held could still take;
// blocks beyond those take pieces as before. A reset forgets the hint.
TEST(BulkArenaTest, ExpectedBlocksTakeOnePieceOfTheirSize) {
  constexpr size_t kEach = 12 * 1024 + 64;
  constexpr size_t kHugePage = size_t{2} << 20;
  struct Case {
    const char* what;
    size_t before;  // bytes taken before the hint
    size_t count;   // blocks expected and taken
  } cases[] = {
      {"a fresh arena", 0, 300},             // 3.6 MB: two huge pages
      {"a huge page and a little", 0, 180},  // 2.2 MB: one and 4 KB pages
      {"past the first pieces", 300 * 1024, 200},
      {"fewer than a huge page", 300 * 1024, 20},
      {"what the pieces held take", 10 * 1024, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BulkArena a;
    if (c.before > 0) a.Allocate(c.before, 64);
    const size_t held = a.Reserved();
    a.Expect(c.count, kEach);
    std::vector<Taken> taken;
    for (size_t k = 0; k < c.count; ++k) {
      auto* p = static_cast<uint8_t*>(a.Allocate(kEach, 64));
      ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
      std::memset(p, static_cast<uint8_t>(k), kEach);
      taken.push_back(Taken{p, kEach, static_cast<uint8_t>(k)});
    }
    ExpectIntact(taken);
    const size_t room = held - c.before;  // what the pieces held had left
    const size_t fit = room / kEach;
    const size_t rest = c.count > fit ? (c.count - fit) * kEach : 0;
    const size_t unit = rest % kHugePage >= kHugePage / 2 ? kHugePage : 4096;
    EXPECT_EQ(a.Reserved(), held + (rest + unit - 1) / unit * unit);
    // A hint a reset came after is forgotten: a block larger than all the
    // pieces held takes a piece of its own size, not one for the blocks
    // once expected.
    a.Reset();
    a.Expect(c.count + 1000, kEach);
    a.Reset();
    const size_t again = a.Reserved();
    a.Allocate(again + 1, 64);
    EXPECT_LT(a.Reserved() - again, 1000 * kEach);
  }
}

}  // namespace
}  // namespace torvex
