#include "platform/bulk_memory.h"

#include <sys/mman.h>

#include <algorithm>

#include "platform/runtime.h"

namespace torvex {
namespace {

constexpr size_t kFirstPiece = size_t{64} << 10;
constexpr size_t kHuge = size_t{2} << 20;

size_t RoundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

// size bytes of fresh memory; sizes of 2 MB and more come aligned to 2 MB and
// advised as huge-page memory.
uint8_t* Map(size_t size) {
  const bool huge = size >= kHuge;
  const size_t span = huge ? size + kHuge : size;
  void* p = mmap(nullptr, span, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) RunError(203, "BulkArena");
  uint8_t* base = static_cast<uint8_t*>(p);
  if (huge) {
    uintptr_t at = reinterpret_cast<uintptr_t>(base);
    uint8_t* aligned = base + (RoundUp(at, kHuge) - at);
    if (aligned > base) munmap(base, static_cast<size_t>(aligned - base));
    uint8_t* end = aligned + size;
    uint8_t* spanEnd = base + span;
    if (spanEnd > end) munmap(end, static_cast<size_t>(spanEnd - end));
    base = aligned;
    // Advice only: without huge pages the memory works the same.
    madvise(base, size, MADV_HUGEPAGE);
  }
  return base;
}

}  // namespace

BulkArena::~BulkArena() { Release(); }

void BulkArena::AddPiece(size_t atLeast) {
  // A first small piece, then one three times its size; beyond that, whole
  // huge pages: a scan that needs more than 256 KB pays for huge pages once
  // rather than for many small faults.
  size_t size = reserved_ == 0                ? kFirstPiece
                : reserved_ < 4 * kFirstPiece ? 4 * kFirstPiece - reserved_
                                              : kHuge;
  if (expected_ > 0) {
    // Sized to the hint, in whole huge pages and a tail of small pages,
    // unless the tail would be half a huge page or more: one more huge page
    // costs less than that many small faults.
    size = std::max(expected_, atLeast);
    size = RoundUp(size, size % kHuge >= kHuge / 2 ? kHuge : 4096);
    expected_ = 0;
  } else {
    size = std::max(size, atLeast);
    size = RoundUp(size, size >= kHuge ? kHuge : 4096);
  }
  pieces_.push_back(Piece{Map(size), size});
  reserved_ += size;
}

void* BulkArena::Allocate(size_t bytes, size_t align) {
  if (bytes == 0) bytes = 1;
  for (;;) {
    if (current_ < pieces_.size()) {
      const Piece& p = pieces_[current_];
      size_t at = RoundUp(offset_, align);
      if (at <= p.size && bytes <= p.size - at) {
        offset_ = at + bytes;
        used_ += bytes;
        return p.base + at;
      }
      // The rest of this piece is left; a later piece that is free (after a
      // reset) or a new one serves.
      if (current_ + 1 < pieces_.size()) {
        ++current_;
        offset_ = 0;
        continue;
      }
    }
    AddPiece(bytes + align);
    current_ = pieces_.size() - 1;
    offset_ = 0;
  }
}

void BulkArena::Expect(size_t count, size_t each) {
  expected_ = 0;
  if (each == 0) return;
  // The blocks that the pieces held can still take, whole.
  size_t fit = 0;
  for (size_t k = current_; k < pieces_.size() && fit < count; ++k) {
    // Within the current piece, from the next 4 KB (the most a block's
    // alignment can ask to skip).
    const size_t from =
        k == current_ ? std::min(RoundUp(offset_, 4096), pieces_[k].size) : 0;
    fit += (pieces_[k].size - from) / each;
  }
  if (fit < count) expected_ = (count - fit) * each;
}

void BulkArena::Reset() {
  expected_ = 0;
  current_ = 0;
  offset_ = 0;
  used_ = 0;
}

void BulkArena::Release() {
  for (const Piece& p : pieces_) munmap(p.base, p.size);
  pieces_.clear();
  reserved_ = 0;
  Reset();
}

}  // namespace torvex
