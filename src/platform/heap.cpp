/*
 * Charges malloc blocks to a byte budget; Free must get the n given to Allocate.
 */
#include "platform/heap.h"

#include <cstdlib>

#include "platform/runtime.h"

namespace torvex {

void* Heap::Allocate(size_t n, std::string_view place) {
  if (n > budget_ - used_) RunError(kHeapOverflow, place);
  // malloc(0) may return null, which would look like exhaustion.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) RunError(kHeapOverflow, place);
  used_ += n;
  return p;
}

void Heap::Free(void* p, size_t n) {
  if (p == nullptr) return;
  std::free(p);
  // Stops at zero, as unsigned used_ would wrap.
  used_ -= n <= used_ ? n : used_;
}

}  // namespace torvex
