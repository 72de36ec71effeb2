// Working memory for the large, short-lived tables of a scan: the compact
// copies of a file's records that a walk reads ahead, and what the walks
// remember of them.
//
// Taking fresh memory from the host costs a page fault and a page clear for
// every 4 KB first touched, and in a scan of a large file that is most of
// what is not the reading itself. The arena takes memory in pieces that
// grow with use; a piece of 2 MB or more is aligned so that the host may back
// it with huge pages (one fault for 2 MB). Small uses stay in small pieces,
// so that a file of a few records never pays for a huge page.
//
// Allocation is a pointer bump; nothing is freed alone. Reset() makes every
// piece free for reuse without giving it back, so the next file scanned
// finds its memory already in place; Release() and the destructor give it
// back. Memory handed out is not cleared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace torvex {

class BulkArena {
 public:
  BulkArena() = default;
  ~BulkArena();
  BulkArena(const BulkArena&) = delete;
  BulkArena& operator=(const BulkArena&) = delete;

  // bytes of memory aligned to `align` (a power of two, at most 4096). Out
  // of memory is the run-time error stop 203.
  void* Allocate(size_t bytes, size_t align = alignof(std::max_align_t));

  // A hint that `count` more blocks of `each` bytes (a multiple of their
  // alignment) will be asked for before the next reset. When the pieces
  // held cannot serve them all, the next piece taken is made to hold the
  // rest at once instead of growing a huge page at a time (the host clears
  // a huge page whole at its first touch, and a last piece mostly unused
  // costs as much as a full one): whole huge pages and the rest rounded to
  // 4 KB, or one more huge page when the rest is half of one or more, since
  // that many faults of small pages cost more than the clearing of one more
  // huge page.
  void Expect(size_t count, size_t each);

  // Everything handed out is free again; the pieces stay.
  void Reset();
  // Everything is given back to the host.
  void Release();

  // The bytes held from the host, and those handed out since the last reset.
  size_t Reserved() const { return reserved_; }
  size_t Used() const { return used_; }

 private:
  struct Piece {
    uint8_t* base;
    size_t size;
  };
  void AddPiece(size_t atLeast);

  std::vector<Piece> pieces_;
  size_t current_ = 0;  // the piece allocations come from
  size_t offset_ = 0;   // within it
  size_t reserved_ = 0;
  size_t used_ = 0;
  size_t expected_ = 0;  // what the next piece is to hold (0: no hint)
};

// A standard allocator over an arena, for containers whose memory goes when
// the arena is reset (their storage must not be used after that).
template <typename T>
class BulkAllocator {
 public:
  using value_type = T;
  explicit BulkAllocator(BulkArena* arena) : arena_(arena) {}
  template <typename U>
  BulkAllocator(const BulkAllocator<U>& o) : arena_(o.arena()) {}
  T* allocate(size_t n) {
    return static_cast<T*>(arena_->Allocate(n * sizeof(T), alignof(T)));
  }
  void deallocate(T*, size_t) {}
  BulkArena* arena() const { return arena_; }
  template <typename U>
  bool operator==(const BulkAllocator<U>& o) const {
    return arena_ == o.arena();
  }

 private:
  BulkArena* arena_;
};

}  // namespace torvex
