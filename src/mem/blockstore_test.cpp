#include "mem/blockstore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "../testdata/test_tempdir.h"
#include "mem/ems.h"
#include "platform/ems_driver.h"
#include "platform/environment.h"
#include "platform/fake_ems_driver.h"
#include "platform/fault_files.h"
#include "platform/heap.h"
#include "platform/linux_files.h"
#include "platform/runtime.h"

namespace torvex {
namespace {

namespace fs = std::filesystem;
using Op = FaultFileService::Op;
using Extents = std::vector<ExtentView>;

constexpr char kScratch[] = "TEMPF.$$$";

// The first argument lands in the page field, because an EMS pool is a handle with one logical
// page. Offsets count from 1, so a whole pool is (handle, 1, 16384).
ExtentView Ems(uint16_t handle, uint16_t offset, uint16_t length) {
  return {kEmsPool, handle, offset, length};
}
ExtentView File(uint16_t page, uint16_t offset, uint16_t length) {
  return {kFilePool, page, offset, length};
}

// The pool kind is widened to int for printing, as a uint8_t would go to the stream as a raw
// character.
std::string Show(const Extents& v) {
  std::ostringstream out;
  for (const ExtentView& e : v)
    out << '(' << int{e.poolKind} << ',' << e.page << ',' << e.offset << ','
        << e.length << ')';
  return out.str();
}

// Each test runs in its own empty current directory, where the store makes
// its scratch file.
class StoreTest : public ::testing::Test {
 public:
  void SetUp() override {
    ResetRuntimeForTests();
    ASSERT_TRUE(dir_.made());
  }
  void TearDown() override {
    BlockStoreExit();
    ResetBlockStoreForTests();
    EmsReleaseAll();
    ResetRuntimeForTests();
    EXPECT_EQ(heap.Used(), 0u);
    EXPECT_FALSE(fs::exists(kScratch));
  }

  // Starts both layers over a manager with the given pages (0: none); other
  // programs may hold `taken` of them already.
  void Start(uint16_t pages, uint16_t taken = 0) {
    // Pages for the other program are taken before either layer starts, so the store meets a
    // manager that is already partly or wholly used. The EMS layer must be up before the store.
    driver = std::make_unique<FakeEmsDriver>(pages);
    if (taken > 0) other = TakePages(taken);
    EmsStartup(*driver, heap);
    BlockStoreStartup(files, heap);
  }
  // Talks to the driver directly and not through the EMS layer, so the handle belongs to nobody
  // the store knows. Returns 0 when the manager reports an error in AH.
  uint16_t TakePages(uint16_t n) {
    EmsRegisters r;
    r.ah = ems::kAllocatePages;
    r.bx = n;
    driver->Interrupt67(r);
    return r.ah == 0 ? r.dx : 0;
  }
  void GiveBack(uint16_t handle) {
    EmsRegisters r;
    r.ah = ems::kDeallocate;
    r.dx = handle;
    driver->Interrupt67(r);
  }
  // Through the store's handle: the file has no name in the directory.
  static int64_t ScratchSize() { return ScratchFileSize(); }

  // Declaration order is construction order: the real service needs the environment, and the fault
  // injector wraps the real service.
  MapEnvironment env;
  LinuxFileService real{env};
  FaultFileService files{real};
  Heap heap;
  std::unique_ptr<FakeEmsDriver> driver;
  uint16_t other = 0;

 private:
  testdata::TestTempDir dir_{testdata::TempDir::kEnter};
};

TEST_F(StoreTest, HandleNumbersStartAtOneAndFreedOnesComeFirst) {
  Start(4);
  for (BlockHandle want = 1; want <= 5; ++want)
    EXPECT_EQ(AllocateBlock(10), want);
  FreeBlock(3);
  EXPECT_EQ(AllocateBlock(10), 3);
  EXPECT_EQ(AllocateBlock(10), 6);
  FreeBlock(5);
  FreeBlock(2);
  EXPECT_EQ(AllocateBlock(10), 2);
  EXPECT_EQ(AllocateBlock(10), 5);
}

TEST_F(StoreTest, RequestsAreCutIntoPieces) {
  struct Case {
    uint16_t pages;
    int32_t size;
    Extents block;
    Extents free;
  } cases[] = {
      {4, 16385, {Ems(1, 1, 16384), Ems(2, 1, 1)}, {Ems(2, 17, 16368)}},
      {4, 20000, {Ems(1, 1, 16384), Ems(2, 1, 3616)}, {Ems(2, 3617, 12768)}},
      {0, 16385, {File(1, 1, 16384), File(2, 1, 1)}, {File(2, 17, 16368)}},
      {0, 20000, {File(1, 1, 16384), File(2, 1, 3616)}, {File(2, 3617, 12768)}},
      {4, 32768, {Ems(1, 1, 16384), Ems(2, 1, 16384)}, {}},
      {4, 1, {Ems(1, 1, 1)}, {Ems(1, 17, 16368)}},
      // An empty block still has its one extent, and acquires a pool.
      {4, 0, {Ems(1, 1, 0)}, {Ems(1, 1, 16384)}},
      {4, -5, {Ems(1, 1, 0)}, {Ems(1, 1, 16384)}},
      {0, -100000, {File(1, 1, 0)}, {File(1, 1, 16384)}},
  };
  for (const Case& c : cases) {
    Start(c.pages);
    BlockHandle h = AllocateBlock(c.size);
    EXPECT_EQ(h, 1);
    EXPECT_EQ(BlockExtents(h), c.block)
        << c.size << ": " << Show(BlockExtents(h));
    EXPECT_EQ(FreeExtents(), c.free) << c.size << ": " << Show(FreeExtents());
    TearDown();
    SetUp();
  }
}

// The single extent has length 0, so the transfer loop passes over it and buf keeps its values in
// both directions.
TEST_F(StoreTest, EmptyBlockMovesNothing) {
  Start(4);
  BlockHandle h = AllocateBlock(-1);
  uint8_t buf[4] = {1, 2, 3, 4};
  WriteBlockBytes(h, buf, 1, 4);
  ReadBlockBytes(h, buf, 1, 4);
  EXPECT_EQ(buf[0], 1);
  FreeBlock(h);
  // Its extent held no space, and the pool goes back whole.
  EXPECT_EQ(FreeExtents(), Extents{});
  EXPECT_EQ(driver->FreePages(), 4);
}

TEST_F(StoreTest, HugeRequestWorks) {
  Start(8);
  const int32_t size = 65535 * 16;
  BlockHandle h = AllocateBlock(size);
  ASSERT_NE(h, 0);
  Extents chain = BlockExtents(h);
  ASSERT_EQ(chain.size(), 64u);
  EXPECT_EQ(chain[7], Ems(8, 1, 16384));
  EXPECT_EQ(chain[8], File(1, 1, 16384));
  EXPECT_EQ(chain[63], File(56, 1, 16368));
  EXPECT_EQ(ScratchSize(), 56 * 16384);
  std::vector<uint8_t> out(65535), in(65535);
  for (int32_t pos = 1; pos <= size; pos += 65535) {
    for (size_t i = 0; i < out.size(); ++i)
      out[i] = static_cast<uint8_t>(pos + i * 7);
    WriteBlockBytes(h, out.data(), pos, 65535);
    ReadBlockBytes(h, in.data(), pos, 65535);
    ASSERT_EQ(in, out) << pos;
  }
}

TEST_F(StoreTest, ReadsFillOnlyWhatLiesInsideTheBlock) {
  for (uint16_t pages : {uint16_t{4}, uint16_t{0}}) {
    Start(pages);
    BlockHandle h = AllocateBlock(100);
    std::vector<uint8_t> data(100);
    for (int i = 0; i < 100; ++i) data[i] = static_cast<uint8_t>(i + 1);
    WriteBlockBytes(h, data.data(), 1, 100);

    std::vector<uint8_t> buf(64, 0xAA);
    // Bytes 81 to 100 exist, so 20 of the 64 are filled, and the 0xAA filler shows that the rest
    // of the buffer was not touched.
    ReadBlockBytes(h, buf.data(), 81, 64);
    for (int i = 0; i < 64; ++i)
      EXPECT_EQ(buf[i], i < 20 ? 81 + i : 0xAA) << pages << " " << i;
    // Positions before byte 1 lie outside the block as well.
    std::fill(buf.begin(), buf.end(), 0xAA);
    // Positions -3 to 0 are skipped together with their four places in the buffer, so byte 1 of
    // the block arrives at buf[4].
    ReadBlockBytes(h, buf.data(), -3, 8);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(buf[i], i < 4 ? 0xAA : i - 3) << i;
    std::fill(buf.begin(), buf.end(), 0xAA);
    ReadBlockBytes(h, buf.data(), -3, 2);  // wholly before the block
    // Record 0 of size 16 names positions -15 to 0, which all lie before the block.
    ReadBlockRecord(h, buf.data(), 0, 16);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(buf[i], 0xAA) << i;
    // A write past the end does not reach the next block's space.
    BlockHandle next = AllocateBlock(16);
    uint8_t mark[16] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    WriteBlockBytes(next, mark, 1, 16);
    std::vector<uint8_t> wide(200, 0x55);
    // The 100-byte block holds 112 bytes of pool space, so its neighbour starts at offset 113. Of
    // the 200 bytes written from position 50, the 51 up to position 100 are stored; unclipped, the
    // write would run over the neighbour.
    WriteBlockBytes(h, wide.data(), 50, 200);
    ReadBlockBytes(next, buf.data(), 1, 16);
    EXPECT_EQ(buf[0], 9);
    TearDown();
    SetUp();
  }
}

TEST_F(StoreTest, RecordsAreConsecutiveRuns) {
  Start(4);
  // 1,100 records of 16 bytes: record 1,025 starts the second extent.
  BlockHandle h = AllocateBlock(1100 * 16);
  for (int32_t n = 1; n <= 1100; ++n) {
    uint8_t rec[16];
    for (int i = 0; i < 16; ++i) rec[i] = static_cast<uint8_t>(n * 3 + i);
    WriteBlockRecord(h, rec, n, 16);
  }
  // 1024 and 1025 are the records on either side of the extent boundary at byte 16384. Reading
  // them by byte position, 16 * n - 15, checks the record arithmetic independently.
  for (int32_t n : {1, 2, 1024, 1025, 1100}) {
    uint8_t bytes[16];
    ReadBlockBytes(h, bytes, 16 * n - 15, 16);
    EXPECT_EQ(bytes[0], static_cast<uint8_t>(n * 3)) << n;
    EXPECT_EQ(bytes[15], static_cast<uint8_t>(n * 3 + 15)) << n;
  }
  // Backwards after forwards: the walk must not start at a later extent.
  uint8_t rec[16];
  // This read leaves the store's cursor on the second extent, which starts at position 16385.
  // Record 3 starts at position 33, so the cursor must be passed over and the chain walked from
  // its head.
  ReadBlockRecord(h, rec, 1100, 16);
  ReadBlockRecord(h, rec, 3, 16);
  EXPECT_EQ(rec[0], 9);
}

TEST_F(StoreTest, WhollyFreeEmsPageGoesBackAtOnce) {
  Start(4);
  BlockHandle a = AllocateBlock(100);
  BlockHandle b = AllocateBlock(200);
  EXPECT_EQ(driver->FreePages(), 3);
  FreeBlock(a);
  EXPECT_EQ(driver->FreePages(), 3);
  // The blocks hold 112 and 208 bytes, so b sits at 113 to 320 and the untouched rest starts at
  // 321. The two free pieces do not touch until b is freed; then all three merge into 16384 bytes
  // and the page is released.
  EXPECT_EQ(FreeExtents(), (Extents{Ems(1, 1, 112), Ems(1, 321, 16064)}));
  FreeBlock(b);
  EXPECT_EQ(driver->FreePages(), 4);
  EXPECT_EQ(FreeExtents(), Extents{});
  BlockHandle c = AllocateBlock(20000);
  EXPECT_EQ(driver->FreePages(), 2);
  FreeBlock(c);
  EXPECT_EQ(driver->FreePages(), 4);
  // Given back and forgotten: not released again at exit.
  for (uint16_t i = 1; i <= EmsHandleTableSlots(); ++i)
    EXPECT_EQ(EmsHandleTableSlot(i), 0);
}

TEST_F(StoreTest, FileGrowsOnlyWhenNothingIsFree) {
  Start(0);
  EXPECT_FALSE(fs::exists(kScratch));
  BlockHandle a = AllocateBlock(16);
  EXPECT_EQ(ScratchSize(), 16384);
  BlockHandle b = AllocateBlock(16368);  // fills page 1 exactly
  EXPECT_EQ(ScratchSize(), 16384);
  EXPECT_EQ(FreeExtents(), Extents{});
  BlockHandle c = AllocateBlock(1);
  EXPECT_EQ(ScratchSize(), 2 * 16384);
  EXPECT_EQ(BlockExtents(c), Extents{File(2, 1, 1)});
  // Freed file space stays in the list and the file keeps its size.
  FreeBlock(a);
  FreeBlock(b);
  FreeBlock(c);
  EXPECT_EQ(ScratchSize(), 2 * 16384);
  EXPECT_EQ(FreeExtents(), (Extents{File(1, 1, 16384), File(2, 1, 16384)}));
  // 30000 bytes are cut as 16384 and 13616, which the two freed pages can hold, so no growth is
  // needed.
  AllocateBlock(30000);
  EXPECT_EQ(ScratchSize(), 2 * 16384);
}

// The second block is cut as pieces of 16384, 16384 and 7232, and each piece takes what the head
// of the free list offers. The first piece uses the 16272 bytes left in page 1 and 112 of page 2.
// The second takes the other 16272 of page 2 and 112 of the file. Extents that touch inside one
// page stay separate when they belong to different pieces.
TEST_F(StoreTest, FileTakesOverWhenEmsRunsOutMidAllocation) {
  Start(2);
  BlockHandle a = AllocateBlock(100);
  BlockHandle b = AllocateBlock(40000);
  EXPECT_EQ(BlockExtents(a), Extents{Ems(1, 1, 100)});
  EXPECT_EQ(BlockExtents(b),
            (Extents{Ems(1, 113, 16272), Ems(2, 1, 112), Ems(2, 113, 16272),
                     File(1, 1, 112), File(1, 113, 7232)}));
  EXPECT_EQ(driver->FreePages(), 0);
  EXPECT_EQ(ScratchSize(), 16384);
}

TEST_F(StoreTest, FreshEmsPageIsPreferredToFreeFileSpace) {
  Start(2, 2);  // another program holds every page
  BlockHandle a = AllocateBlock(100);
  EXPECT_EQ(BlockExtents(a), Extents{File(1, 1, 100)});
  GiveBack(other);
  BlockHandle b = AllocateBlock(100);
  EXPECT_EQ(BlockExtents(b)[0].poolKind, kEmsPool);
  EXPECT_EQ(FreeExtents(), (Extents{Ems(BlockExtents(b)[0].page, 113, 16272),
                                    File(1, 113, 16272)}));
  // Free EMS space is used before a second page is taken.
  BlockHandle c = AllocateBlock(16);
  EXPECT_EQ(BlockExtents(c)[0].offset, 113);
  EXPECT_EQ(driver->FreePages(), 1);
}

TEST_F(StoreTest, EmsWithoutFrameIsNotUsed) {
  driver = std::make_unique<FakeEmsDriver>(4);
  // With no window to copy through, the store counts the manager's pages as none, so all four stay
  // untaken.
  driver->failPageFrame = true;
  EmsStartup(*driver, heap);
  BlockStoreStartup(files, heap);
  BlockHandle h = AllocateBlock(50);
  EXPECT_EQ(BlockExtents(h), Extents{File(1, 1, 50)});
  EXPECT_EQ(driver->FreePages(), 4);
}

TEST_F(StoreTest, NoPoolAtAllGivesEverythingBack) {
  files.Fail(Op::kCreateScratch, io::kAccessDenied, FaultFileService::kForever);
  Start(2);
  BlockHandle a = AllocateBlock(40000);  // needs a third pool
  EXPECT_EQ(a, 0);
  EXPECT_EQ(driver->FreePages(), 2);
  EXPECT_EQ(FreeExtents(), Extents{});
  EXPECT_FALSE(fs::exists(kScratch));

  BlockHandle b = AllocateBlock(100);
  EXPECT_EQ(b, 1);  // the number stayed free
  // This attempt takes the rest of page 1 and all of page 2 before it fails. Handing back releases
  // page 2 to the manager, while page 1 stays because b still holds its first 112 bytes.
  EXPECT_EQ(AllocateBlock(40000), 0);
  EXPECT_EQ(FreeExtents(), Extents{Ems(1, 113, 16272)});
  EXPECT_EQ(driver->FreePages(), 1);
  // 16272 bytes fill page 1 exactly and the next block fills page 2, so afterwards not even one
  // byte can be had.
  EXPECT_EQ(AllocateBlock(16272), 2);
  EXPECT_EQ(AllocateBlock(16384), 3);
  EXPECT_EQ(AllocateBlock(1), 0);
}

TEST_F(StoreTest, NoManagerAndNoFileGivesZero) {
  files.Fail(Op::kCreateScratch, io::kAccessDenied, FaultFileService::kForever);
  Start(0);
  EXPECT_EQ(AllocateBlock(16), 0);
  // An empty block needs a pool to point into as well, so it fails like any other.
  EXPECT_EQ(AllocateBlock(0), 0);
  files.Heal(Op::kCreateScratch);
  EXPECT_EQ(AllocateBlock(16), 1);  // the create is tried again
}

// The scratch file is the process's own: a link or another process's file
// of that name is neither written, nor followed, nor removed at exit. The
// real service is tried with unnamed files and with the named fallback.
TEST_F(StoreTest, ScratchFileIsPrivateToTheProcess) {
  for (bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed);
    ResetRuntimeForTests();
    if (!unnamed) real.DisableUnnamedFilesForTests();
    fs::path target = fs::current_path() / "victim";
    std::ofstream(target) << "keep";
    fs::create_symlink(target, kScratch);
    std::ofstream(kScratch + std::string("2")) << "other";
    Start(0);
    BlockHandle h = AllocateBlock(16);
    EXPECT_EQ(h, 1);
    uint8_t in[16] = {1, 2, 3}, out[16] = {};
    WriteBlockBytes(h, in, 1, 16);
    ReadBlockBytes(h, out, 1, 16);
    EXPECT_EQ(std::memcmp(in, out, 16), 0);
    EXPECT_EQ(ScratchSize(), 16384);
    // Nothing of it has a name in the directory.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(fs::current_path()))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{
                         kScratch, kScratch + std::string("2"), "victim"}));
    BlockStoreExit();
    ResetBlockStoreForTests();
    EmsReleaseAll();
    EXPECT_EQ(fs::file_size(target), 4u);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(kScratch)));
    fs::remove(kScratch);
    fs::remove(target);
    fs::remove(kScratch + std::string("2"));
  }
}

TEST_F(StoreTest, HandleNumbersRunOut) {
  Start(1);
  // 32768 is 128 chunks of 256 numbers. Empty blocks cut nothing from the free list, so one EMS
  // page serves them all.
  for (uint32_t i = 1; i <= 32768; ++i) ASSERT_EQ(AllocateBlock(0), i);
  EXPECT_EQ(AllocateBlock(0), 0);
  FreeBlock(40000);  // not a block: ignored
  FreeBlock(17);
  EXPECT_EQ(AllocateBlock(0), 17);
}

TEST_F(StoreTest, NoNewChunkOnALowHeap) {
  Start(4);
  for (int i = 0; i < 256; ++i) ASSERT_NE(AllocateBlock(16), 0);
  // The 256 blocks fill the first chunk, so one more needs a second. Exactly 1,024 free bytes are
  // refused, as the largest free block must exceed that.
  heap.SetBudget(heap.Used() + 1024);
  EXPECT_EQ(AllocateBlock(16), 0);
  // A chunk of 256 heads is larger than 1,024 bytes here: it is only made
  // when it fits.
  heap.SetBudget(heap.Used() + 1500);
  size_t used = heap.Used();
  EXPECT_EQ(AllocateBlock(16), 0);
  EXPECT_EQ(heap.Used(), used);
  // A freed number sits in the existing chunk, so this allocation needs no table growth.
  FreeBlock(9);
  EXPECT_EQ(AllocateBlock(16), 9);
}

TEST_F(StoreTest, RunningOutOfHeapIsError203) {
  // The statement runs in a child process, so its budget and error stop leave this process's store
  // unstarted. One million bytes need at least 62 extents, far more than 200 bytes of heap can
  // hold.
  EXPECT_EXIT(
      {
        ResetRuntimeForTests();
        Start(0);
        AllocateBlock(16);
        heap.SetBudget(heap.Used() + 200);
        AllocateBlock(1000000);
      },
      ::testing::ExitedWithCode(203), "Runtime error 203 at ");
  EXPECT_FALSE(fs::exists(kScratch));
}

TEST_F(StoreTest, ScratchFileErrorsAreRunTimeErrors) {
  struct Case {
    Op op;
    int skip;
    int code;
    const char* report;
  } cases[] = {
      {Op::kWriteAt, 0, io::kDiskFull, "Runtime error 101 at AcquirePool\\."},
      {Op::kSize, 0, io::kInvalidHandle, "Runtime error 6 at AcquirePool\\."},
      {Op::kWriteAt, 1, io::kDiskFull, "Runtime error 101 at TransferBlock\\."},
      {Op::kReadAt, 0, io::kAccessDenied,
       "Runtime error 5 at TransferBlock\\."},
      {Op::kClose, 0, io::kInvalidHandle,
       "Runtime error 6 at BlockStoreExit\\."},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          ResetRuntimeForTests();
          files.Fail(c.op, c.code, 1, c.skip);
          Start(0);
          BlockHandle h = AllocateBlock(100);
          uint8_t buf[10] = {};
          WriteBlockBytes(h, buf, 1, 10);
          ReadBlockBytes(h, buf, 1, 10);
          Halt(0);
        },
        ::testing::ExitedWithCode(c.code), c.report);
    EXPECT_FALSE(fs::exists(kScratch)) << c.report;
  }
}

TEST_F(StoreTest, ScratchFileIsGoneAfterEveryEnd) {
  // One normal end and one error stop. The child leaves with 99 if no scratch file was open, so
  // the test cannot pass without a file to remove.
  for (int code : {0, 204}) {
    EXPECT_EXIT(
        {
          ResetRuntimeForTests();
          Start(0);
          AllocateBlock(100);
          if (!ScratchFileOpen()) std::_Exit(99);
          if (code == 0) Halt(0);
          RunError(code, "Test");
        },
        ::testing::ExitedWithCode(code), "");
    EXPECT_FALSE(fs::exists(kScratch)) << code;
  }
}

// A stop in the middle of an allocation, as the fuzz targets meet one in
// process: the exit handlers run and the trap returns to the caller, which
// then forgets the store. Every extent the allocation had made, cut or not
// yet, must be where the reset finds it (the fixture's end checks that the
// heap is empty, and LeakSanitizer sees what a check of the heap misses).
struct Stopped {
  int code;
};
[[noreturn]] void ThrowStop(int code) { throw Stopped{code}; }

TEST_F(StoreTest, AStopInTheMiddleOfAnAllocationLeavesNothingBehind) {
  // A first block fills the scratch file's first page; the second one needs
  // pages of its own.
  struct Case {
    const char* what;
    int failedGrowth;  // the scratch file's growth that fails (0: none)
    size_t heapLeft;   // the heap's budget beyond its use then (0: all of it)
    int32_t size;
    int code;
  } cases[] = {
      {"the file cannot grow for its first extent", 2, 0, 100, io::kDiskFull},
      {"the file cannot grow for its third extent", 4, 0, 3 * kPoolSize,
       io::kDiskFull},
      {"the heap runs out between extents", 0, 200, 1000000, kHeapOverflow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetRuntimeForTests();
    if (c.failedGrowth > 0)
      files.Fail(Op::kWriteAt, io::kDiskFull, 1, c.failedGrowth - 1);
    Start(0);
    ASSERT_NE(AllocateBlock(kPoolSize), 0);
    if (c.heapLeft > 0) heap.SetBudget(heap.Used() + c.heapLeft);
    SetHaltTrap(ThrowStop);
    int code = 0;
    try {
      AllocateBlock(c.size);
    } catch (const Stopped& stop) {
      code = stop.code;
    }
    SetHaltTrap(nullptr);
    EXPECT_EQ(code, c.code);
    ResetBlockStoreForTests();
    EmsReleaseAll();
    heap.SetBudget(Heap::kDefaultBudget);
    EXPECT_EQ(heap.Used(), 0u);
    EXPECT_FALSE(fs::exists(kScratch));
  }
}

// A long random run against a plain model of every block's bytes, with few
// EMS pages so that both pool kinds, splitting and merging all take part.
class ModelRun {
 public:
  ModelRun(StoreTest* t, FakeEmsDriver& d, uint32_t seed)
      : t_(t), d_(d), rng_(seed) {}

  // Roughly 30 percent allocate, 18 free, 26 write and 26 read. At 14 blocks the allocation share
  // turns into frees, which bounds the population; with no blocks it must allocate, as the other
  // steps need one to pick.
  void Step() {
    int what = Pick(0, 99);
    if (blocks_.empty() || (what < 30 && blocks_.size() < 14)) {
      Allocate();
    } else if (what < 48) {
      Free(PickBlock());
    } else if (what < 74) {
      Write(PickBlock());
    } else {
      Read(PickBlock());
    }
  }

  void FreeAll() {
    while (!blocks_.empty()) Free(blocks_.begin()->first);
  }

  // Every pool's 16,384 bytes are held by exactly one block extent or free
  // extent; the free list is sorted and in 16-byte units; the manager holds
  // exactly the EMS pools the store knows of.
  void CheckPools() {
    std::map<std::pair<int, int>, std::vector<std::pair<int, int>>> pools;
    auto add = [&](const ExtentView& e, int held) {
      // Extents of empty blocks hold no space and would show up as duplicates of a neighbour's
      // offset.
      if (held > 0) pools[{e.poolKind, e.page}].push_back({e.offset, held});
    };
    for (auto& [h, bytes] : blocks_) {
      int64_t total = 0;
      for (const ExtentView& e : BlockExtents(h)) {
        // An extent's length is the block's exact share, while the pool gives up the rounded
        // amount. The tiling below needs the latter, the size check the former.
        add(e, static_cast<int>(RoundUp16(e.length)));
        total += e.length;
      }
      ASSERT_EQ(total, static_cast<int64_t>(bytes.size()));
    }
    Extents free = FreeExtents();
    for (size_t i = 0; i < free.size(); ++i) {
      const ExtentView& e = free[i];
      ASSERT_EQ((e.offset - 1) % 16, 0);
      ASSERT_EQ(e.length % 16, 0);
      ASSERT_GT(e.length, 0);
      if (i > 0) {
        const ExtentView& p = free[i - 1];
        ASSERT_TRUE(std::tie(p.poolKind, p.page, p.offset) <
                    std::tie(e.poolKind, e.page, e.offset));
        // Neighbours are always merged.
        ASSERT_FALSE(p.poolKind == e.poolKind && p.page == e.page &&
                     p.offset + p.length == e.offset);
      }
      add(e, e.length);
    }
    int emsPools = 0;
    for (auto& [key, parts] : pools) {
      std::sort(parts.begin(), parts.end());
      // Sorted parts must follow one another without gap or overlap. Parts (1,112), (113,208) and
      // (321,16064) move next to 113, 321 and 16385, one past the pool's end.
      int next = 1;
      for (auto& [offset, held] : parts) {
        ASSERT_EQ(offset, next) << key.first << "/" << key.second;
        next += held;
      }
      ASSERT_EQ(next, kPoolSize + 1) << key.first << "/" << key.second;
      if (key.first == kEmsPool) ++emsPools;
    }
    ASSERT_EQ(emsPools, d_.TotalPages() - d_.FreePages());
    // The size is -1 while no file is open, which counts as no pages. The file never shrinks, so
    // each of its pages must be accounted for by some block or free extent.
    ASSERT_EQ(t_->ScratchSize() <= 0 ? 0 : t_->ScratchSize() / kPoolSize,
              static_cast<int64_t>(pools.size()) - emsPools);
  }

  int allocations = 0, fileExtents = 0, emsExtents = 0;

 private:
  int Pick(int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(rng_);
  }

  BlockHandle PickBlock() {
    auto it = blocks_.begin();
    std::advance(it, Pick(0, static_cast<int>(blocks_.size()) - 1));
    return it->first;
  }

  void Allocate() {
    int kind = Pick(0, 9);
    int32_t size = kind < 5   ? Pick(0, 300)
                   : kind < 8 ? Pick(1, 6000)
                              : Pick(6000, 40000);
    BlockHandle h = AllocateBlock(size);
    ASSERT_NE(h, 0);
    ASSERT_EQ(blocks_.count(h), 0u);
    // A new block's bytes are undefined: give the model its current ones.
    std::vector<uint8_t> bytes(size);
    ReadBlockBytes(h, bytes.data(), 1, static_cast<uint16_t>(size));
    blocks_[h] = bytes;
    ++allocations;
    for (const ExtentView& e : BlockExtents(h))
      ++(e.poolKind == kEmsPool ? emsExtents : fileExtents);
  }

  void Free(BlockHandle h) {
    FreeBlock(h);
    blocks_.erase(h);
    // A wholly free EMS page goes back at once.
    for (const ExtentView& e : FreeExtents())
      ASSERT_FALSE(e.poolKind == kEmsPool && e.length == kPoolSize);
  }

  // A range that mostly lies inside the block, sometimes runs over either end.
  void Range(BlockHandle h, int64_t* pos, uint16_t* len) {
    int64_t size = static_cast<int64_t>(blocks_[h].size());
    *pos = Pick(-20, static_cast<int>(size) + 20);
    *len = static_cast<uint16_t>(
        Pick(0, static_cast<int>(std::min<int64_t>(size + 40, 65535))));
  }

  void Write(BlockHandle h) {
    int64_t pos;
    uint16_t len;
    bool record = Pick(0, 2) == 0;
    int32_t recNo = 0;
    uint16_t recSize = 0;
    if (record) {
      recSize = static_cast<uint16_t>(Pick(0, 1) ? 16 : Pick(1, 40));
      // Record numbers run from 0, wholly before the block, to past its end. With 100 bytes and
      // records of 16 the highest is 8; record 7 straddles the end and record 8 lies beyond it.
      recNo = Pick(0, static_cast<int>(blocks_[h].size() / recSize) + 2);
      pos = (int64_t{recNo} - 1) * recSize + 1;
      len = recSize;
    } else {
      Range(h, &pos, &len);
    }
    std::vector<uint8_t> buf(len);
    for (auto& b : buf) b = static_cast<uint8_t>(Pick(0, 255));
    if (record)
      WriteBlockRecord(h, buf.data(), recNo, recSize);
    else
      WriteBlockBytes(h, buf.data(), static_cast<int32_t>(pos), len);
    std::vector<uint8_t>& m = blocks_[h];
    for (int64_t i = 0; i < len; ++i) {
      int64_t at = pos + i;
      if (at >= 1 && at <= static_cast<int64_t>(m.size())) m[at - 1] = buf[i];
    }
  }

  void Read(BlockHandle h) {
    int64_t pos;
    uint16_t len;
    Range(h, &pos, &len);
    std::vector<uint8_t> buf(len, 0xC3);
    bool record = len > 0 && Pick(0, 2) == 0;
    if (record) {
      int32_t recNo = static_cast<int32_t>(std::max<int64_t>(pos, 0) / len + 1);
      pos = (int64_t{recNo} - 1) * len + 1;
      ReadBlockRecord(h, buf.data(), recNo, len);
    } else {
      ReadBlockBytes(h, buf.data(), static_cast<int32_t>(pos), len);
    }
    const std::vector<uint8_t>& m = blocks_[h];
    for (int64_t i = 0; i < len; ++i) {
      int64_t at = pos + i;
      uint8_t want =
          at >= 1 && at <= static_cast<int64_t>(m.size()) ? m[at - 1] : 0xC3;
      ASSERT_EQ(buf[i], want)
          << "block " << h << " pos " << pos << " byte " << i;
    }
  }

  StoreTest* t_;
  FakeEmsDriver& d_;
  std::mt19937 rng_;
  std::map<BlockHandle, std::vector<uint8_t>> blocks_;
};

TEST_F(StoreTest, RandomRunMatchesModel) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    Start(3);
    ModelRun run(this, *driver, seed);
    for (int i = 0; i < 4000; ++i) {
      ASSERT_NO_FATAL_FAILURE(run.Step()) << "seed " << seed << " step " << i;
      if (i % 25 == 0) {
        ASSERT_NO_FATAL_FAILURE(run.CheckPools()) << "step " << i;
      }
    }
    EXPECT_GT(run.emsExtents, 100);
    EXPECT_GT(run.fileExtents, 100);
    run.FreeAll();
    ASSERT_NO_FATAL_FAILURE(run.CheckPools());
    EXPECT_EQ(driver->FreePages(), 3);
    EXPECT_EQ(driver->OpenHandles(), 0);
    for (const ExtentView& e : FreeExtents())
      EXPECT_EQ(e, File(e.page, 1, kPoolSize));
    TearDown();
    SetUp();
  }
}

}  // namespace
}  // namespace torvex
