#include "secret/blocks.h"

#include <cstdint>
#include <cstdlib>

namespace secret {
namespace {

// Before every block: its length, where it is, and a check that the header
// is one of ours.
struct Header {
  std::size_t length;
  std::uint32_t place;
  std::uint32_t check;
};
static_assert(sizeof(Header) == 16, "blocks stay aligned to 16");

constexpr std::uint32_t checkOf(std::size_t length, std::uint32_t place) {
  return static_cast<std::uint32_t>(length ^ (length >> 32)) ^ 0x5ec2e7b1u ^ place;
}

void account(std::atomic<std::size_t>& held, std::atomic<std::size_t>& peak, std::size_t by) {
  const std::size_t now = held.fetch_add(by, std::memory_order_relaxed) + by;
  std::size_t seen = peak.load(std::memory_order_relaxed);
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

}  // namespace

void* Blocks::allocate(std::size_t length, Place place) noexcept {
  if (length > static_cast<std::size_t>(-1) / 2) return nullptr;
  const std::size_t whole = length + sizeof(Header);
  void* block = place == Place::Pool ? pool_.allocate(whole) : nullptr;
  if (block) {
    account(poolHeld_, poolPeak_, length);
  } else {
    place = Place::Heap;
    block = std::calloc(1, whole);
    if (!block) return nullptr;
    account(heapHeld_, heapPeak_, length);
  }
  auto* header = static_cast<Header*>(block);
  const auto where = static_cast<std::uint32_t>(place);
  *header = {length, where, checkOf(length, where)};
  return header + 1;
}

void Blocks::release(void* block) noexcept {
  if (!block) return;
  auto* header = static_cast<Header*>(block) - 1;
  const Header found = *header;
  if (found.place > 1 || found.check != checkOf(found.length, found.place)) std::abort();
  const std::size_t whole = found.length + sizeof(Header);
  if (found.place == static_cast<std::uint32_t>(Place::Pool)) {
    poolHeld_.fetch_sub(found.length, std::memory_order_relaxed);
    pool_.release(header, whole);  // wipes
  } else {
    heapHeld_.fetch_sub(found.length, std::memory_order_relaxed);
    wipe(header, whole);
    std::free(header);
  }
}

Blocks::Usage Blocks::held() const noexcept {
  return {poolHeld_.load(std::memory_order_relaxed), heapHeld_.load(std::memory_order_relaxed)};
}

Blocks::Usage Blocks::peak() const noexcept {
  return {poolPeak_.load(std::memory_order_relaxed), heapPeak_.load(std::memory_order_relaxed)};
}

}  // namespace secret
