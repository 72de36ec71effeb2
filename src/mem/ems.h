// The expanded-memory layer: a thin layer over the LIM EMS manager's
// interrupt 67h (functions 41h to 46h). It finds the manager at start-up,
// reads its version and page frame, allocates, maps and releases pages, and
// records every handle it allocates so that its exit handler can give them
// all back at any end of the program, normal or fatal.
//
// Without a manager every operation does nothing and returns 0. Page counts
// and handles are unsigned 16-bit; a handle of 0 means failure.
#pragma once

#include <cstdint>

namespace torvex {

class EmsDriver;
class Heap;

// Start-up: no manager and no handle table; DetectEms; with a manager the
// version, the page frame and a zero-filled handle table with one slot per
// page free now (none when no page is free; slots on the heap budget);
// EmsReleaseAll chained as exit handler.
void EmsStartup(EmsDriver& driver, Heap& heap);

// Detection: the device name "EMMXXXX0" at offset 10 of the segment of the
// interrupt-67h vector, or else a successful open of the device EMMXXXX0
// (whose failed close is the run-time error stop). Sets EmsPresent.
void DetectEms();

bool EmsPresent();
// AH of the most recent call, widened; 0 means success.
uint16_t EmsStatus();
// From the version call (46h): AL's two BCD digits; 0 and 0 without a
// manager or when the call fails.
uint8_t EmsVersionMajor();
uint8_t EmsVersionMinor();
// Window i (1 to 4) of the page frame, at frame segment : (i - 1) * 4000h;
// null without a manager, when the frame call failed, or for another i.
uint8_t* EmsFrame(int window);

// 42h: the pages the manager has free.
uint16_t EmsUnallocatedPages();
// 43h: a new handle owning `pages` pages, recorded in the handle table
// (first empty slot; not recorded when the table is full or missing).
uint16_t EmsAllocatePages(uint16_t pages);
// 44h: shows the handle's logical page (from 1) in physical window (from 1).
// The status is set but not tested.
void EmsMapPage(uint16_t physical, uint16_t logical, uint16_t handle);
// 45h: gives the handle's pages back; the status is not tested.
void EmsDeallocate(uint16_t handle);
// EmsDeallocate, then the first table slot holding the handle is emptied,
// so that it is not released again at exit.
void EmsReleaseHandle(uint16_t handle);
// The exit handler: 45h for every recorded non-zero handle, then the table
// is freed.
void EmsReleaseAll();

// For tests: the table's slot count (0 when there is no table) and slot i
// (1 to the count).
uint16_t EmsHandleTableSlots();
uint16_t EmsHandleTableSlot(uint16_t i);

}  // namespace torvex
