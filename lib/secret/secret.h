// Memory for key material: pages locked against swapping, left out of core
// dumps, and wiped when a block is released.
//
// The pool maps anonymous pages in arenas of 64 KiB (larger requests get an
// arena of their own), asks the kernel to exclude them from core dumps
// (madvise MADV_DONTDUMP) and to keep them in RAM (mlock; on Windows
// VirtualLock, and no dump exclusion: secret_win32.cpp says why). Where
// locking is refused (RLIMIT_MEMLOCK reached, no privilege, on Windows the
// working set's minimum) the arena is used unlocked: key generation must
// keep working, so this is no error; protectionOf() tells what a block got. Every block is wiped on release. Arenas of 64 KiB are
// kept for the life of the process, never handed back; an arena of one
// larger block is unmapped when that block is released. All of it is
// thread-safe.
//
// Use it through the types below, which already wipe on release; a buffer of
// one's own that held a secret is cleared with wipe().
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace secret {

// Sets `length` bytes at `bytes` to zero in a way the compiler keeps even
// when the memory is never read again.
void wipe(void* bytes, std::size_t length) noexcept;

// What the kernel granted an arena's pages.
struct Protection {
  bool locked = false;        // mlock (VirtualLock) succeeded: never written to swap
  bool dumpExcluded = false;  // MADV_DONTDUMP succeeded: absent from core dumps
};

class Pool {
 public:
  // Applies the protections to freshly mapped pages and reports what held.
  using Protect = Protection (*)(void* pages, std::size_t length);
  // madvise(MADV_DONTDUMP) and mlock (VirtualLock), each result reported.
  static Protection protectPages(void* pages, std::size_t length) noexcept;

  explicit Pool(Protect protect = protectPages);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  // Unmaps every arena; blocks still held become invalid.
  ~Pool();

  // A block of at least `length` bytes (at least one), aligned to 16 bytes,
  // zero-filled; nullptr when no pages can be mapped.
  [[nodiscard]] void* allocate(std::size_t length) noexcept;
  // Wipes and frees a block from allocate() with the same `length`.
  // nullptr is ignored.
  void release(void* block, std::size_t length) noexcept;

  // The protection of the arena holding `address`; empty when the address is
  // not in this pool.
  [[nodiscard]] std::optional<Protection> protectionOf(const void* address) const;

  // The process's pool, used by Allocator and make(). Never destroyed, so
  // secrets held by static objects stay valid until exit.
  static Pool& process();

 private:
  struct Arena;
  Arena* arenaOf(const void* address) const;

  Protect protect_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Arena>> arenas_;
};

// A standard allocator on the process's pool. Like std::allocator it throws
// std::bad_alloc when no memory is left; all instances are interchangeable.
template <typename T>
struct Allocator {
  using value_type = T;

  Allocator() noexcept = default;
  template <typename U>
  Allocator(const Allocator<U>&) noexcept {}

  [[nodiscard]] T* allocate(std::size_t count) {
    if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    void* block = Pool::process().allocate(count * sizeof(T));
    if (!block) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  void deallocate(T* block, std::size_t count) noexcept {
    Pool::process().release(block, count * sizeof(T));
  }

  template <typename U>
  bool operator==(const Allocator<U>&) const noexcept {
    return true;
  }
};

// Text that may be key material.
//
// Its characters live in the pool and are wiped when the string lets them
// go, including on every reallocation. The one exception is the small
// buffer every std::basic_string has inside the object itself (15
// characters in libstdc++): a text that short never reaches the allocator
// and lies wherever the owner put the String. Key texts are 51 and 52
// characters and a heading makes them longer, so they always live in the
// pool; short texts are not secrets here. Build a secret text in a String
// from the start (reserve, then append) rather than converting an
// std::string, whose buffer is ordinary heap.
using String = std::basic_string<char, std::char_traits<char>, Allocator<char>>;

// Plain data in the pool, wiped and freed when the pointer goes.
template <typename T>
struct Deleter {
  void operator()(T* object) const noexcept { Pool::process().release(object, sizeof(T)); }
};
template <typename T>
using Unique = std::unique_ptr<T, Deleter<T>>;

// A zero-filled T in the pool; empty when no memory is left. T is plain
// data (arrays, C library states), so it needs no destructor.
template <typename T>
[[nodiscard]] Unique<T> make() noexcept {
  static_assert(std::is_trivially_destructible_v<T> && std::is_trivially_default_constructible_v<T>);
  static_assert(alignof(T) <= 16);
  void* block = Pool::process().allocate(sizeof(T));
  if (!block) return nullptr;
  return Unique<T>(new (block) T());
}

}  // namespace secret
