/*
 * Drives the expanded-memory layer through a fake driver whose page count, version and failures
 * each test sets, then checks handles, table slots, windows and exit codes. The layer's calls
 * after EmsStartup take no driver, so its state outlives a single call and each test has to start
 * the layer, release through it while the driver still exists, and reset the runtime. Interrupts
 * issued straight to the fake stand for another program's use of the same pages. Cases that end
 * the process run as death tests in a child, leaving the parent's state alone.
 */
#include "mem/ems.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/ems_driver.h"
#include "platform/fake_ems_driver.h"
#include "platform/heap.h"
#include "platform/runtime.h"

namespace torvex {
namespace {

// Takes pages away from the manager as another program would.
uint16_t TakePages(EmsDriver& d, uint16_t pages) {
  // Goes past the layer, so the handle never enters its table and EmsReleaseAll will not return
  // it; 0 means the manager refused.
  EmsRegisters r;
  r.ah = ems::kAllocatePages;
  r.bx = pages;
  d.Interrupt67(r);
  return r.ah == 0 ? r.dx : 0;
}

void GiveBack(EmsDriver& d, uint16_t handle) {
  EmsRegisters r;
  r.ah = ems::kDeallocate;
  r.dx = handle;
  d.Interrupt67(r);
}

class EmsTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetRuntimeForTests(); }
  // The order matters: releasing frees the table, which is what lets the heap check expect 0
  // bytes, and the reset comes last.
  void TearDown() override {
    EmsReleaseAll();
    EXPECT_EQ(heap.Used(), 0u);
    ResetRuntimeForTests();
  }
  void Start(FakeEmsDriver& d) { EmsStartup(d, heap); }
  // A manager that outlives the test body (TearDown still releases through
  // it); a previous one is released and replaced.
  FakeEmsDriver& Make(uint16_t pages) {
    // The assignment below destroys the previous fake, so handles still recorded must go back
    // through it first. References from an earlier Make dangle afterwards.
    EmsReleaseAll();
    driver_ = std::make_unique<FakeEmsDriver>(pages);
    return *driver_;
  }

  Heap heap;

 private:
  std::unique_ptr<FakeEmsDriver> driver_;
};

TEST_F(EmsTest, DetectsTheManager) {
  struct Case {
    uint16_t pages;
    bool nameInVector;
    bool deviceOpens;
    bool present;
    int opens;  // device opens tried
  } cases[] = {
      {8, true, true, true, 0},   // name in the driver's segment: no open
      {8, false, true, true, 1},  // vector hooked: found by the device
      {8, false, false, false, 1},
      {0, true, true, false, 1},  // no manager at all
  };
  for (const Case& c : cases) {
    FakeEmsDriver d(c.pages);
    d.SetNameInVector(c.nameInVector);
    d.deviceOpens = c.deviceOpens;
    Start(d);
    EXPECT_EQ(EmsPresent(), c.present) << c.nameInVector << c.deviceOpens;
    EXPECT_EQ(d.deviceOpenCalls, c.opens) << c.nameInVector << c.deviceOpens;
    // The windows lie 4000h apart, so window 3 is expected at E000:8000 and window 4 at E000:C000.
    if (c.present) {
      EXPECT_EQ(EmsVersionMajor(), 4);
      EXPECT_EQ(EmsVersionMinor(), 0);
      EXPECT_EQ(EmsHandleTableSlots(), c.pages);
      for (int i = 1; i <= 4; ++i)
        EXPECT_EQ(EmsFrame(i),
                  d.FarPointer(0xE000, static_cast<uint16_t>((i - 1) * 0x4000),
                               16384));
    }
    // The driver is local to this pass of the loop, so the layer has to let go of it before the
    // next pass builds another.
    EmsReleaseAll();
    ResetRuntimeForTests();
  }
}

TEST_F(EmsTest, FailedDeviceCloseIsARunTimeError) {
  // With the name hidden, detection has to open the device, and only then is there a close that
  // can fail; its result 6 becomes the exit code.
  EXPECT_EXIT(
      {
        ResetRuntimeForTests();
        FakeEmsDriver d(8);
        d.SetNameInVector(false);
        d.closeResult = 6;
        Start(d);
      },
      ::testing::ExitedWithCode(6), "Runtime error 6 at DetectEms\\.");
}

TEST_F(EmsTest, VersionAndFrameFailures) {
  FakeEmsDriver& d = Make(8);
  // BCD digits: the high nibble 3 is the major version and the low nibble 2 the minor.
  d.version = 0x32;
  d.failPageFrame = true;
  Start(d);
  EXPECT_TRUE(EmsPresent());
  EXPECT_EQ(EmsVersionMajor(), 3);
  EXPECT_EQ(EmsVersionMinor(), 2);
  // Windows 0 and 5 are outside the range anyway; 1 to 4 are null because the frame call failed.
  for (int i = 0; i <= 5; ++i) EXPECT_EQ(EmsFrame(i), nullptr) << i;

  FakeEmsDriver& e = Make(8);
  e.failVersion = true;
  Start(e);
  EXPECT_EQ(EmsVersionMajor(), 0);
  EXPECT_EQ(EmsVersionMinor(), 0);
  EXPECT_NE(EmsFrame(1), nullptr);
}

TEST_F(EmsTest, WithoutManagerEverythingIsZero) {
  FakeEmsDriver& d = Make(0);
  Start(d);
  EXPECT_FALSE(EmsPresent());
  EXPECT_EQ(EmsUnallocatedPages(), 0);
  EXPECT_EQ(EmsAllocatePages(1), 0);
  EmsMapPage(1, 1, 1);
  EmsReleaseHandle(1);
  EXPECT_EQ(EmsStatus(), 0);
  EXPECT_EQ(EmsHandleTableSlots(), 0);
  EXPECT_EQ(EmsFrame(1), nullptr);
  // The status of 0 above therefore comes from no call having been made, not from one that
  // succeeded.
  for (int n : d.interruptCalls) EXPECT_EQ(n, 0);
}

TEST_F(EmsTest, TableIsSizedFromFreePagesAtStartUp) {
  FakeEmsDriver& d = Make(10);
  TakePages(d, 3);
  Start(d);
  EXPECT_EQ(EmsHandleTableSlots(), 7);
  EXPECT_EQ(EmsUnallocatedPages(), 7);
  // 7 slots of 2 bytes make 14 bytes, and nothing else is on this heap.
  EXPECT_EQ(heap.Used(), 7 * sizeof(uint16_t));
}

TEST_F(EmsTest, NoFreePagesAtStartUpMeansNoTable) {
  FakeEmsDriver& d = Make(2);
  uint16_t other = TakePages(d, 2);
  Start(d);
  EXPECT_TRUE(EmsPresent());
  EXPECT_EQ(EmsHandleTableSlots(), 0);
  GiveBack(d, other);
  uint16_t h = EmsAllocatePages(1);
  EXPECT_NE(h, 0);
  // Drops whatever was logged so far, so that the list shows just what EmsReleaseAll gives back.
  d.deallocated.clear();
  EmsReleaseAll();
  // Not recorded, so not released at exit.
  EXPECT_TRUE(d.deallocated.empty());
  // Two pages came back and one was allocated without a record, so one stays free even after the
  // release.
  EXPECT_EQ(d.FreePages(), 1);
}

TEST_F(EmsTest, RecordsInFirstEmptySlotAndForgets) {
  FakeEmsDriver& d = Make(4);
  uint16_t other = TakePages(d, 1);
  Start(d);  // three slots
  uint16_t a = EmsAllocatePages(1);
  uint16_t b = EmsAllocatePages(1);
  uint16_t c = EmsAllocatePages(1);
  EXPECT_EQ(EmsHandleTableSlot(1), a);
  EXPECT_EQ(EmsHandleTableSlot(2), b);
  EXPECT_EQ(EmsHandleTableSlot(3), c);
  EmsReleaseHandle(a);
  EXPECT_EQ(EmsHandleTableSlot(1), 0);
  // The table is full again once the freed slot is reused; a handle beyond
  // it goes unrecorded.
  uint16_t a2 = EmsAllocatePages(1);
  EXPECT_EQ(EmsHandleTableSlot(1), a2);
  // Frees a page while all three slots are taken, so the next allocation succeeds with no slot
  // left to record it.
  GiveBack(d, other);
  uint16_t extra = EmsAllocatePages(1);
  ASSERT_NE(extra, 0);
  d.deallocated.clear();
  EmsReleaseAll();
  // Handles go back in slot order, which puts a2 first because it reused slot 1; extra is absent.
  EXPECT_EQ(d.deallocated, (std::vector<uint16_t>{a2, b, c}));
  EXPECT_EQ(EmsHandleTableSlots(), 0);
}

TEST_F(EmsTest, ReleasedHandleIsNotReleasedAgainAtExit) {
  FakeEmsDriver& d = Make(4);
  Start(d);
  uint16_t h = EmsAllocatePages(1);
  uint16_t k = EmsAllocatePages(1);
  EmsReleaseHandle(h);
  EmsReleaseAll();
  // h comes from EmsReleaseHandle and k from EmsReleaseAll; a second release of h would show as a
  // third entry.
  EXPECT_EQ(d.deallocated, (std::vector<uint16_t>{h, k}));
  EXPECT_EQ(d.FreePages(), 4);
}

TEST_F(EmsTest, RefusedAllocationReturnsZero) {
  FakeEmsDriver& d = Make(4);
  Start(d);
  d.refuseAllocations = true;
  EXPECT_EQ(EmsAllocatePages(1), 0);
  EXPECT_NE(EmsStatus(), 0);
  EXPECT_EQ(EmsHandleTableSlot(1), 0);
  d.refuseAllocations = false;
  EXPECT_EQ(EmsAllocatePages(5), 0);  // more than there are
  // Asks for exactly the four pages there are, which also shows that the two refusals took none.
  EXPECT_NE(EmsAllocatePages(4), 0);
  EXPECT_EQ(EmsStatus(), 0);
  EXPECT_EQ(EmsUnallocatedPages(), 0);
}

TEST_F(EmsTest, MapShowsLogicalPageInWindow) {
  FakeEmsDriver& d = Make(4);
  Start(d);
  uint16_t h = EmsAllocatePages(2);
  // Fills both pages through window 2 and reads them back through window 1, so the bytes must
  // follow the logical page rather than the window.
  for (uint16_t logical = 1; logical <= 2; ++logical) {
    EmsMapPage(2, logical, h);
    ASSERT_EQ(EmsStatus(), 0);
    std::memset(EmsFrame(2), 0x10 * logical, 16384);
  }
  for (uint16_t logical = 1; logical <= 2; ++logical) {
    EmsMapPage(1, logical, h);
    EXPECT_EQ(EmsFrame(1)[100], 0x10 * logical);
  }
  // The handle owns two pages, so logical page 3 is the first one past its end.
  EmsMapPage(1, 3, h);
  EXPECT_NE(EmsStatus(), 0);
}

TEST_F(EmsTest, TableOnTheHeapBudget) {
  // 256 free pages need a table of 512 bytes, more than the 100 this heap allows.
  EXPECT_EXIT(
      {
        ResetRuntimeForTests();
        Heap small(100);
        FakeEmsDriver d(256);
        EmsStartup(d, small);
      },
      ::testing::ExitedWithCode(203), "Runtime error 203 at EmsStartup\\.");
}

// An exit handler takes no arguments, so it reaches the driver through this pointer, set in the
// child process.
FakeEmsDriver* g_checked = nullptr;

// Installed before the layer, so it runs after the layer's handler.
void ExitWithFreePages() { std::_Exit(g_checked->FreePages()); }

TEST_F(EmsTest, ReleaseAllIsChainedAsExitHandler) {
  // Handlers run newest first: the layer returns 1 + 2 pages, then the test's handler exits with
  // the free count. Code 4 means all came back; without the release it would be 1, and 204 would
  // mean the handler never ran.
  EXPECT_EXIT(
      {
        ResetRuntimeForTests();
        FakeEmsDriver d(4);
        g_checked = &d;
        InstallExitHandler(ExitWithFreePages);
        EmsStartup(d, heap);
        EmsAllocatePages(1);
        EmsAllocatePages(2);
        RunError(204, "Test");
      },
      ::testing::ExitedWithCode(4), "");
}

}  // namespace
}  // namespace torvex
