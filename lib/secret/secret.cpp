#include "secret/secret.h"

#include <cstdint>
#include <cstdlib>

#include "secret/pages.h"

namespace secret {
namespace {

// Blocks are whole slots; a slot is the alignment every block gets.
constexpr std::size_t slotSize = 16;
constexpr std::size_t arenaSize = 64 * 1024;

std::size_t slotsFor(std::size_t length) { return length == 0 ? 1 : (length + slotSize - 1) / slotSize; }

}  // namespace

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

Pool::Pool(Protect protect) : protect_(protect) {}

Pool::~Pool() {
  for (const auto& arena : arenas_) {
    wipe(arena->base, arena->length);
    pages::unmap(arena->base, arena->length);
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

  const std::size_t page = pages::size();
  const std::size_t wanted = count * slotSize;
  const std::size_t size = wanted <= arenaSize ? arenaSize : (wanted + page - 1) / page * page;
  void* mapped = pages::map(size);
  if (!mapped) return nullptr;
  try {
    auto arena = std::make_unique<Arena>(Arena{static_cast<std::uint8_t*>(mapped), size, {},
                                               std::vector<std::uint64_t>((size / slotSize + 63) / 64),
                                               wanted > arenaSize});
    arena->protection = protect_(mapped, size);
    arena->mark(0, count, true);
    arenas_.push_back(std::move(arena));
  } catch (const std::bad_alloc&) {
    pages::unmap(mapped, size);
    return nullptr;
  }
  return mapped;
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
    pages::unmap(arena->base, arena->length);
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
