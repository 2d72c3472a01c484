#include "secret/secret.h"

#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace secret {
namespace {

// Blocks are whole slots; a slot is the alignment every block gets.
constexpr std::size_t slotSize = 16;
constexpr std::size_t arenaSize = 64 * 1024;

std::size_t pageSize() {
  const long size = sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<std::size_t>(size) : 4096;
}

std::size_t slotsFor(std::size_t length) { return length == 0 ? 1 : (length + slotSize - 1) / slotSize; }

}  // namespace

void wipe(void* bytes, std::size_t length) noexcept { explicit_bzero(bytes, length); }

// One mapping and a bit per slot (set: in use). Free slots are always zero:
// fresh pages are, and release wipes.
struct Pool::Arena {
  std::uint8_t* base;
  std::size_t length;
  Protection protection;
  std::vector<std::uint64_t> used;
  bool single;  // mapped for one block larger than arenaSize, and only for it

  [[nodiscard]] bool contains(const void* address) const {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    const auto start = reinterpret_cast<std::uintptr_t>(base);
    return at >= start && at < start + length;
  }
  [[nodiscard]] bool isUsed(std::size_t slot) const { return used[slot / 64] >> (slot % 64) & 1; }
  void mark(std::size_t first, std::size_t count, bool inUse) {
    for (std::size_t slot = first; slot < first + count; ++slot) {
      const std::uint64_t bit = std::uint64_t{1} << (slot % 64);
      used[slot / 64] = inUse ? used[slot / 64] | bit : used[slot / 64] & ~bit;
    }
  }

  // The first run of `count` free slots, marked used; empty when none.
  std::optional<std::size_t> take(std::size_t count) {
    const std::size_t slots = length / slotSize;
    std::size_t run = 0;
    for (std::size_t slot = 0; slot < slots;) {
      // Skip full words at a word boundary.
      if (run == 0 && slot % 64 == 0 && used[slot / 64] == ~std::uint64_t{0}) {
        slot += 64;
        continue;
      }
      run = isUsed(slot) ? 0 : run + 1;
      ++slot;
      if (run == count) {
        mark(slot - count, count, true);
        return slot - count;
      }
    }
    return std::nullopt;
  }
};

Protection Pool::protectPages(void* pages, std::size_t length) noexcept {
  Protection granted;
  granted.dumpExcluded = madvise(pages, length, MADV_DONTDUMP) == 0;
  // The system call itself: sanitizer runtimes replace mlock() with a stub
  // that locks nothing and reports success.
  granted.locked = syscall(SYS_mlock, pages, length) == 0;
  return granted;
}

Pool::Pool(Protect protect) : protect_(protect) {}

Pool::~Pool() {
  for (const auto& arena : arenas_) {
    wipe(arena->base, arena->length);
    [[maybe_unused]] const int unmapped = munmap(arena->base, arena->length);
  }
}

void* Pool::allocate(std::size_t length) noexcept {
  if (length > static_cast<std::size_t>(-1) - arenaSize) return nullptr;
  const std::size_t count = slotsFor(length);
  const std::lock_guard lock(mutex_);
  for (const auto& arena : arenas_) {
    if (arena->single) continue;
    if (const auto slot = arena->take(count)) return arena->base + *slot * slotSize;
  }

  const std::size_t page = pageSize();
  const std::size_t wanted = count * slotSize;
  const std::size_t size = wanted <= arenaSize ? arenaSize : (wanted + page - 1) / page * page;
  void* pages = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) return nullptr;
  try {
    auto arena = std::make_unique<Arena>(Arena{static_cast<std::uint8_t*>(pages), size, {},
                                               std::vector<std::uint64_t>((size / slotSize + 63) / 64),
                                               wanted > arenaSize});
    arena->protection = protect_(pages, size);
    arena->mark(0, count, true);
    arenas_.push_back(std::move(arena));
  } catch (const std::bad_alloc&) {
    [[maybe_unused]] const int unmapped = munmap(pages, size);
    return nullptr;
  }
  return pages;
}

void Pool::release(void* block, std::size_t length) noexcept {
  if (!block) return;
  const std::lock_guard lock(mutex_);
  Arena* arena = arenaOf(block);
  // A block from elsewhere means memory is already corrupt.
  if (!arena) std::abort();
  const std::size_t count = slotsFor(length);
  const auto offset = static_cast<std::size_t>(static_cast<std::uint8_t*>(block) - arena->base);
  wipe(block, count * slotSize);
  if (arena->single) {
    // Growing buffers leave one such arena per size they passed through.
    [[maybe_unused]] const int unmapped = munmap(arena->base, arena->length);
    std::erase_if(arenas_, [arena](const std::unique_ptr<Arena>& a) { return a.get() == arena; });
    return;
  }
  arena->mark(offset / slotSize, count, false);
}

std::optional<Protection> Pool::protectionOf(const void* address) const {
  const std::lock_guard lock(mutex_);
  const Arena* arena = arenaOf(address);
  if (!arena) return std::nullopt;
  return arena->protection;
}

Pool::Arena* Pool::arenaOf(const void* address) const {
  for (const auto& arena : arenas_) {
    if (arena->contains(address)) return arena.get();
  }
  return nullptr;
}

Pool& Pool::process() {
  static Pool* const pool = new Pool;
  return *pool;
}

}  // namespace secret
