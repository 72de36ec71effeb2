// The heap budget. The program was made for a small heap: several of its
// choices (the size of a transfer buffer, whether a cache is made at all)
// depend on how much heap is free. Allocations that those choices measure go
// through this budget, so the answers are the same on every host and tests can
// set a small budget to reach the low-memory paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace torvex {

class Heap {
 public:
  // Large enough for any real BBS.
  static constexpr size_t kDefaultBudget = 64u * 1024 * 1024;

  explicit Heap(size_t budget = kDefaultBudget) : budget_(budget) {}

  // Takes n bytes; exceeding the budget is the run-time error stop 203
  // (heap overflow) at `place`.
  void* Allocate(size_t n, std::string_view place);
  void Free(void* p, size_t n);

  // The largest block that could be allocated now, and all that is free.
  size_t LargestFree() const { return budget_ - used_; }
  size_t TotalFree() const { return budget_ - used_; }

  size_t Used() const { return used_; }
  void SetBudget(size_t budget) { budget_ = budget; }

 private:
  size_t budget_;
  size_t used_ = 0;
};

}  // namespace torvex
