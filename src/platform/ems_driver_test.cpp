/*
 * Drives the emulated expanded-memory manager through its register interface, and checks how the
 * page count is read from the environment. Each manager test builds its own small manager, so
 * handle numbers and free counts can be stated exactly. Requests go through one helper that hands
 * back the registers as the driver left them; another turns a window number into a host pointer,
 * through which tests write and read mapped pages.
 */
#include "platform/ems_driver.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/environment.h"

namespace torvex {
namespace {

// Registers not passed are zero. For kMapPage, bx is the logical page, dx the handle and al the
// window.
EmsRegisters Call(EmsDriver& d, uint8_t ah, uint16_t bx = 0, uint16_t dx = 0,
                  uint8_t al = 0) {
  EmsRegisters r;
  r.ah = ah;
  r.al = al;
  r.bx = bx;
  r.dx = dx;
  d.Interrupt67(r);
  return r;
}

// i must be 0 to 3: 3 gives offset 0xC000, while 4 would wrap in 16 bits to window 0.
uint8_t* Window(EmsDriver& d, int i) {
  EmsRegisters r = Call(d, ems::kGetPageFrame);
  return d.FarPointer(r.bx, static_cast<uint16_t>(i * 0x4000), ems::kPageSize);
}

TEST(EmulatedEmsManager, AnswersDetectionVersionAndFrame) {
  EmulatedEmsManager m(8);
  // Programs detect the driver by its device name, at offset 10 of the interrupt 67h handler's
  // segment, or by opening that name.
  const uint8_t* name = m.FarPointer(m.Int67VectorSegment(), 10, 8);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(std::memcmp(name, "EMMXXXX0", 8), 0);
  int h = -1;
  EXPECT_EQ(m.OpenDevice("EMMXXXX0", &h), 0);
  EXPECT_EQ(m.CloseDevice(h), 0);
  EXPECT_EQ(m.OpenDevice("NUL", &h), 2);

  EmsRegisters v = Call(m, ems::kGetVersion);
  EXPECT_EQ(v.ah, 0);
  EXPECT_EQ(v.al, 0x40);
  for (int i = 0; i < 4; ++i) EXPECT_NE(Window(m, i), nullptr) << i;
  // The four windows are one contiguous 64 KB frame; nothing lies past it.
  EXPECT_EQ(Window(m, 1), Window(m, 0) + 0x4000);
  // 0xC000 is the last offset where a whole page fits; one byte more runs past the frame.
  EXPECT_EQ(
      m.FarPointer(EmulatedEmsManager::kFrameSegment, 0xC001, ems::kPageSize),
      nullptr);
  EXPECT_EQ(Call(m, 0x40).ah, ems::kUndefinedFunction);
}

TEST(EmulatedEmsManager, WithoutPagesIsNotThere) {
  EmulatedEmsManager m(0);
  const uint8_t* name = m.FarPointer(m.Int67VectorSegment(), 10, 8);
  EXPECT_TRUE(name == nullptr || std::memcmp(name, "EMMXXXX0", 8) != 0);
  int h = -1;
  EXPECT_NE(m.OpenDevice("EMMXXXX0", &h), 0);
  EXPECT_NE(Call(m, ems::kGetPageCounts).ah, 0);
}

TEST(EmulatedEmsManager, AllocatesAndRefusesPages) {
  EmulatedEmsManager m(4);
  EmsRegisters c = Call(m, ems::kGetPageCounts);
  EXPECT_EQ(c.bx, 4);
  EXPECT_EQ(c.dx, 4);

  // The order matters, as the pool of 4 carries over: 3 leaves 1 free, so 2 fits the total but not
  // what is free, and 1 then takes the last page.
  struct Case {
    uint16_t pages;
    uint8_t status;
  } cases[] = {{0, ems::kZeroPages}, {5, ems::kMoreThanTotal},
               {3, ems::kOk},        {2, ems::kMoreThanFree},
               {1, ems::kOk},        {1, ems::kMoreThanFree}};
  uint16_t expectHandle = 1;
  for (const Case& k : cases) {
    EmsRegisters r = Call(m, ems::kAllocatePages, k.pages);
    EXPECT_EQ(r.ah, k.status) << k.pages;
    // A refused request must not use up a handle number.
    if (k.status == ems::kOk) {
      EXPECT_EQ(r.dx, expectHandle++);
    }
  }
  EXPECT_EQ(Call(m, ems::kGetPageCounts).bx, 0);
  EXPECT_EQ(m.OpenHandles(), 2);

  EXPECT_EQ(Call(m, ems::kDeallocate, 0, 1).ah, ems::kOk);
  EXPECT_EQ(Call(m, ems::kDeallocate, 0, 1).ah, ems::kInvalidHandle);
  EXPECT_EQ(Call(m, ems::kDeallocate, 0, 9).ah, ems::kInvalidHandle);
  EXPECT_EQ(Call(m, ems::kGetPageCounts).bx, 3);
  // The lowest free handle number is handed out again.
  EXPECT_EQ(Call(m, ems::kAllocatePages, 1).dx, 1);
}

TEST(EmulatedEmsManager, MappingShowsEachPagesOwnBytes) {
  EmulatedEmsManager m(4);
  uint16_t a = Call(m, ems::kAllocatePages, 2).dx;
  uint16_t b = Call(m, ems::kAllocatePages, 1).dx;
  uint8_t* w0 = Window(m, 0);
  uint8_t* w1 = Window(m, 1);

  struct Fill {
    uint16_t handle, logical;
    uint8_t value;
  } fills[] = {{a, 0, 0x11}, {a, 1, 0x22}, {b, 0, 0x33}};
  // Every page is filled through window 0, so each mapping must keep the bytes of the page it
  // displaces.
  for (const Fill& f : fills) {
    ASSERT_EQ(Call(m, ems::kMapPage, f.logical, f.handle, 0).ah, 0);
    std::memset(w0, f.value, ems::kPageSize);
  }
  // Read back through another window, in another order.
  for (int i = 2; i >= 0; --i) {
    const Fill& f = fills[i];
    // The first page read back is still mapped in window 0, so both windows must show the same
    // bytes.
    ASSERT_EQ(Call(m, ems::kMapPage, f.logical, f.handle, 1).ah, 0);
    EXPECT_EQ(w1[0], f.value);
    EXPECT_EQ(w1[ems::kPageSize - 1], f.value);
  }
  // Mapping the page already shown keeps what was written since.
  Call(m, ems::kMapPage, 0, b, 0);
  w0[5] = 0x44;
  Call(m, ems::kMapPage, 0, b, 0);
  EXPECT_EQ(w0[5], 0x44);

  EXPECT_EQ(Call(m, ems::kMapPage, 2, a, 0).ah, ems::kLogicalOutOfRange);
  EXPECT_EQ(Call(m, ems::kMapPage, 0, a, 4).ah, ems::kPhysicalOutOfRange);
  EXPECT_EQ(Call(m, ems::kMapPage, 0, 7, 0).ah, ems::kInvalidHandle);
}

TEST(EmulatedEmsManager, FreedPageComesBackClean) {
  // With a single page, the second allocation has to reuse the freed one.
  EmulatedEmsManager m(1);
  uint16_t h = Call(m, ems::kAllocatePages, 1).dx;
  Call(m, ems::kMapPage, 0, h, 0);
  uint8_t* w = Window(m, 0);
  std::memset(w, 0x5A, ems::kPageSize);
  Call(m, ems::kDeallocate, 0, h);
  // The window no longer belongs to the freed page: mapping a new page
  // must not write the old bytes anywhere, and shows the new page.
  h = Call(m, ems::kAllocatePages, 1).dx;
  Call(m, ems::kMapPage, 0, h, 0);
  EXPECT_EQ(w[0], 0);
}

TEST(EmsPagesFromEnvironment, ReadsTheVariable) {
  struct Case {
    const char* value;  // nullptr: unset
    // Text that is not wholly digits gives 256; 70000 is held at 65535 instead of wrapping to
    // 4464.
    uint16_t pages;
  } cases[] = {{nullptr, 256},
               {"", 256},
               {"0", 0},
               {"12", 12},
               {"65535", 65535},
               {"70000", 65535},
               {"99999999999", 65535},
               {"abc", 256},
               {"-1", 256},
               {"4k", 256}};
  for (const Case& c : cases) {
    MapEnvironment env;
    if (c.value != nullptr) env.vars["TORVEX_EMS_PAGES"] = c.value;
    EXPECT_EQ(EmsPagesFromEnvironment(env), c.pages)
        << (c.value ? c.value : "(unset)");
  }
}

}  // namespace
}  // namespace torvex
