// What Windows records of the pool's pages: locked when the working set
// leaves room, never called dump-excluded, and a large block's pages
// handed back with it.
#include "secret/secret.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// The state of the pages at `address`: MEM_COMMIT, MEM_RESERVE or MEM_FREE.
DWORD stateOf(const void* address) {
  MEMORY_BASIC_INFORMATION info{};
  if (VirtualQuery(address, &info, sizeof info) != sizeof info) return 0;
  return info.State;
}

TEST(SecretPool, PagesAreLockedWhereTheWorkingSetHasRoom) {
  // The working set's minimum is what Windows lets a process lock: room for
  // a few arenas, whatever other tests locked before.
  ASSERT_TRUE(SetProcessWorkingSetSize(GetCurrentProcess(), 16 << 20, 64 << 20))
      << GetLastError();
  secret::Pool pool;
  void* block = pool.allocate(64);
  ASSERT_NE(block, nullptr);
  const auto protection = pool.protectionOf(block);
  ASSERT_TRUE(protection);
  EXPECT_TRUE(protection->locked);
  EXPECT_FALSE(protection->dumpExcluded) << "Windows has no such mark";
  // Windows refuses to unlock a page that is not locked: its own word that
  // the pool's was. The pool hands the pages back unlocked all the same.
  EXPECT_TRUE(VirtualUnlock(block, 64)) << GetLastError();
  pool.release(block, 64);
}

// A block larger than an arena has pages of its own, shared with nothing and
// handed back with it, so buffers that grow leave nothing behind.
TEST(SecretPool, ALargeBlockTakesItsPagesAlongWhenReleased) {
  secret::Pool pool;
  constexpr std::size_t large = 200000;
  auto* block = static_cast<std::uint8_t*>(pool.allocate(large));
  ASSERT_NE(block, nullptr);
  auto* small = static_cast<std::uint8_t*>(pool.allocate(16));
  ASSERT_NE(small, nullptr);
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  const std::size_t mapped = (large + system.dwPageSize - 1) / system.dwPageSize * system.dwPageSize;
  EXPECT_TRUE(small < block || small >= block + mapped) << "not in the large block's last page";
  EXPECT_EQ(stateOf(block), static_cast<DWORD>(MEM_COMMIT));
  pool.release(block, large);
  EXPECT_FALSE(pool.protectionOf(block));
  EXPECT_EQ(stateOf(block), static_cast<DWORD>(MEM_FREE)) << "handed back";
  EXPECT_TRUE(pool.protectionOf(small));
  pool.release(small, 16);
}

}  // namespace
