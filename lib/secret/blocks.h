// Blocks for a library that frees by address alone, as Dear ImGui's
// allocator hooks do, each wiped when it is freed.
//
// A block is preceded by a header of 16 bytes that records its length and
// where it lives, so release() needs the address only. Where a block lives is
// chosen per allocation:
// - Place::Pool: in a secret::Pool (locked and left out of core dumps where
//   the kernel allows it, see secret.h). When the pool can map no pages, the
//   block comes from the heap instead: still wiped on release, but neither
//   locked nor excluded from dumps.
// - Place::Heap: from malloc, wiped on release. For what is large and holds
//   no secret, so that it does not spend the locked memory a user may have
//   (RLIMIT_MEMLOCK, often 8 MiB) on what needs no lock.
// Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>

#include "secret/secret.h"

namespace secret {

class Blocks {
 public:
  enum class Place { Pool, Heap };

  // Blocks in `pool` (kept, not owned; it must outlive every block) or on
  // the heap.
  explicit Blocks(Pool& pool = Pool::process()) : pool_(pool) {}
  Blocks(const Blocks&) = delete;
  Blocks& operator=(const Blocks&) = delete;

  // At least `length` bytes, aligned to 16, zero-filled, in `place` or, for
  // Place::Pool when the pool is out of pages, on the heap; nullptr only when
  // neither has memory left.
  [[nodiscard]] void* allocate(std::size_t length, Place place) noexcept;
  // Wipes and frees a block from allocate(); nullptr is ignored. A block of
  // another origin aborts: memory is then corrupt already.
  void release(void* block) noexcept;

  // Bytes asked for in the blocks held now, by where they went.
  struct Usage {
    std::size_t pool = 0;
    std::size_t heap = 0;
  };
  [[nodiscard]] Usage held() const noexcept;
  // The most each place held at one time since construction.
  [[nodiscard]] Usage peak() const noexcept;

 private:
  Pool& pool_;
  std::atomic<std::size_t> poolHeld_{0}, heapHeld_{0}, poolPeak_{0}, heapPeak_{0};
};

}  // namespace secret
