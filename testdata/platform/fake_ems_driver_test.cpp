/*
 * Drives the fake EMS driver through a register block, as a real caller would, and checks that it
 * records calls, refuses an allocation while told to, and can hide its device name.
 */
#include "platform/fake_ems_driver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace torvex {
namespace {

EmsRegisters Call(EmsDriver& d, uint8_t ah, uint16_t bx = 0, uint16_t dx = 0) {
  EmsRegisters r;
  r.ah = ah;
  r.bx = bx;
  r.dx = dx;
  d.Interrupt67(r);
  return r;
}

TEST(FakeEmsDriver, RecordsCallsAndRefuses) {
  FakeEmsDriver f(4);
  f.refuseAllocations = true;
  EXPECT_EQ(Call(f, ems::kAllocatePages, 1).ah, ems::kMoreThanFree);
  f.refuseAllocations = false;
  uint16_t h = Call(f, ems::kAllocatePages, 1).dx;
  Call(f, ems::kDeallocate, 0, h);
  // The refused allocation is counted along with the granted one.
  EXPECT_EQ(f.interruptCalls[ems::kAllocatePages], 2);
  EXPECT_EQ(f.deallocated, std::vector<uint16_t>{h});
  f.SetNameInVector(false);
  EXPECT_NE(
      std::memcmp(f.FarPointer(f.Int67VectorSegment(), 10, 8), "EMMXXXX0", 8),
      0);
}

}  // namespace
}  // namespace torvex
