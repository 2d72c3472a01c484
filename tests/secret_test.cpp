// The pool for key material: blocks that are zeroed, apart, wiped on
// release, kept from swap and core dumps where the kernel allows it, and
// still usable where it refuses.
#include "secret/secret.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "secret/blocks.h"

namespace {

bool allZero(const void* block, std::size_t length) {
  const auto* bytes = static_cast<const std::uint8_t*>(block);
  return std::all_of(bytes, bytes + length, [](std::uint8_t b) { return b == 0; });
}

// The kernel's own record of the mapping holding `address`: its VmFlags line
// from /proc/self/smaps ("dd": not dumped, "lo": locked).
std::string vmFlagsOf(const void* address) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t start = 0, end = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> start >> dash >> end && dash == '-') {
      inside = at >= start && at < end;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line + " ";
    }
  }
  return "";
}

TEST(SecretPool, BlocksAreZeroedAlignedAndApart) {
  secret::Pool pool;
  struct Held {
    std::uint8_t* block;
    std::size_t length;
  };
  std::vector<Held> held;
  // Around the slot size, a whole arena, and more than one arena.
  for (std::size_t length : {0, 1, 15, 16, 17, 37, 100, 4096, 65536, 200000}) {
    SCOPED_TRACE(length);
    auto* block = static_cast<std::uint8_t*>(pool.allocate(length));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 16, 0u);
    EXPECT_TRUE(allZero(block, length));
    EXPECT_TRUE(pool.protectionOf(block));
    if (length > 0) {
      EXPECT_TRUE(pool.protectionOf(block + length - 1));
    }
    std::fill_n(block, length, static_cast<std::uint8_t>(held.size() + 1));
    held.push_back({block, length});
  }
  // Each block still holds its own fill: none overlaps another.
  for (std::size_t i = 0; i < held.size(); ++i) {
    const auto fill = static_cast<std::uint8_t>(i + 1);
    EXPECT_TRUE(std::all_of(held[i].block, held[i].block + held[i].length,
                            [fill](std::uint8_t b) { return b == fill; }))
        << "block " << i;
  }
  for (const auto& h : held) pool.release(h.block, h.length);
  int onStack = 0;
  EXPECT_FALSE(pool.protectionOf(&onStack));
}

TEST(SecretPool, ReleaseWipesAndTheSpaceIsReused) {
  secret::Pool pool;
  auto* first = static_cast<std::uint8_t*>(pool.allocate(40));
  std::fill_n(first, 40, 0xa5);
  pool.release(first, 40);
  // The pages stay mapped in the pool, so the old place can be read.
  EXPECT_TRUE(allZero(first, 48)) << "the whole slot run is wiped";
  auto* second = static_cast<std::uint8_t*>(pool.allocate(40));
  EXPECT_EQ(second, first) << "a freed run is found again";
  EXPECT_TRUE(allZero(second, 40));
  pool.release(second, 40);
}

TEST(SecretPool, ProcessPoolPagesAreLockedAndLeftOutOfDumps) {
  secret::String text(60, 'k');
  const auto protection = secret::Pool::process().protectionOf(text.data());
  ASSERT_TRUE(protection);
  const std::string flags = vmFlagsOf(text.data());
  EXPECT_TRUE(protection->dumpExcluded);
  EXPECT_NE(flags.find(" dd "), std::string::npos) << flags;
  if (protection->locked) {
    EXPECT_NE(flags.find(" lo "), std::string::npos) << flags;
  }
  // Room for a few arenas: then locking must have worked.
  struct rlimit limit {};
  ASSERT_EQ(getrlimit(RLIMIT_MEMLOCK, &limit), 0);
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= 1024 * 1024) {
    EXPECT_TRUE(protection->locked);
  }
}

// With mlock refused the pool works as before, unlocked.
TEST(SecretPool, RefusedLockingStillGivesWorkingMemory) {
  secret::Pool pool([](void*, std::size_t) { return secret::Protection{}; });
  auto* block = static_cast<char*>(pool.allocate(64));
  ASSERT_NE(block, nullptr);
  std::fill_n(block, 64, 'x');
  const auto protection = pool.protectionOf(block);
  ASSERT_TRUE(protection);
  EXPECT_FALSE(protection->locked);
  pool.release(block, 64);
  EXPECT_TRUE(allZero(block, 64));
}

// The real refusal: no locked memory allowed and, for root, no CAP_IPC_LOCK.
void allocateWithoutLockingRights() {
  const struct rlimit none {0, 0};
  if (setrlimit(RLIMIT_MEMLOCK, &none) != 0) _exit(10);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) _exit(11);
  data[0].effective &= ~(1u << CAP_IPC_LOCK);
  if (syscall(SYS_capset, &header, data) != 0) _exit(12);
  secret::Pool pool;
  auto* block = static_cast<char*>(pool.allocate(32));
  if (!block) _exit(13);
  std::fill_n(block, 32, 'y');
  const auto protection = pool.protectionOf(block);
  if (!protection || protection->locked || !protection->dumpExcluded) _exit(14);
  pool.release(block, 32);
  _exit(allZero(block, 32) ? 0 : 15);
}

TEST(SecretPool, KernelRefusingTheLockIsNoFailure) {
  // Earlier tests may have started the output thread. A child forked from a
  // process with threads has only the forking one, and the others' state is
  // then unreachable there (valgrind calls it lost and changes the exit
  // status); the child starts the test binary afresh instead.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(allocateWithoutLockingRights(), testing::ExitedWithCode(0), "");
}

TEST(SecretPool, ThreadsShareThePool) {
  secret::Pool pool;
  std::vector<std::thread> threads;
  std::vector<int> faults(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&pool, &faults, t] {
      const auto fill = static_cast<std::uint8_t>(t + 1);
      for (int round = 0; round < 2000; ++round) {
        const std::size_t length = 16 + static_cast<std::size_t>(round % 7) * 24;
        auto* block = static_cast<std::uint8_t*>(pool.allocate(length));
        if (!block || !allZero(block, length)) {
          ++faults[t];
          continue;
        }
        std::fill_n(block, length, fill);
        std::this_thread::yield();
        if (!std::all_of(block, block + length, [fill](std::uint8_t b) { return b == fill; })) {
          ++faults[t];
        }
        pool.release(block, length);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(faults, std::vector<int>(4, 0));
}

TEST(SecretString, CharactersLiveInThePoolAndGrowingWipesTheOldPlace) {
  secret::String text;
  text.reserve(20);
  text.append(20, 'a');
  const char* before = text.data();
  ASSERT_TRUE(secret::Pool::process().protectionOf(before));
  text.append(200, 'b');
  ASSERT_NE(text.data(), before) << "the string must have moved to see the wipe";
  EXPECT_TRUE(secret::Pool::process().protectionOf(text.data()));
  EXPECT_TRUE(allZero(before, 21)) << "the old buffer is wiped on reallocation";
  // Key texts are longer than the in-object buffer.
  const secret::String key(51, 'K');
  EXPECT_TRUE(secret::Pool::process().protectionOf(key.data()));
}

TEST(SecretMake, PlainDataIsZeroedAndWipedOnRelease) {
  struct State {
    std::uint8_t bytes[100];
  };
  auto state = secret::make<State>();
  ASSERT_TRUE(state);
  EXPECT_TRUE(allZero(state->bytes, sizeof state->bytes));
  EXPECT_TRUE(secret::Pool::process().protectionOf(state.get()));
  std::fill_n(state->bytes, sizeof state->bytes, 0x5c);
  const std::uint8_t* where = state->bytes;
  state.reset();
  EXPECT_TRUE(allZero(where, 100));
}

}  // namespace

// A block larger than an arena has pages of its own, shared with nothing and
// handed back with it, so buffers that grow leave nothing behind.
TEST(SecretPool, ALargeBlockTakesItsPagesAlongWhenReleased) {
  secret::Pool pool;
  constexpr std::size_t large = 200000;
  auto* block = static_cast<std::uint8_t*>(pool.allocate(large));
  ASSERT_NE(block, nullptr);
  auto* small = static_cast<std::uint8_t*>(pool.allocate(16));
  ASSERT_NE(small, nullptr);
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t mapped = (large + page - 1) / page * page;
  EXPECT_TRUE(small < block || small >= block + mapped) << "not in the large block's last page";
  pool.release(block, large);
  EXPECT_FALSE(pool.protectionOf(block));
  EXPECT_EQ(vmFlagsOf(block).find(" dd "), std::string::npos) << "unmapped";
  EXPECT_TRUE(pool.protectionOf(small));
  pool.release(small, 16);
}

// Blocks that know their own length, for a library that frees by address.
TEST(SecretBlocks, EachGoesWhereAskedAndIsCountedUntilReleased) {
  using Place = secret::Blocks::Place;
  struct Case {
    Place place;
    std::size_t length;
  };
  const Case cases[] = {{Place::Pool, 0}, {Place::Pool, 1}, {Place::Pool, 100},
                        {Place::Pool, 70000}, {Place::Heap, 0}, {Place::Heap, 100},
                        {Place::Heap, 70000}};
  secret::Pool pool;
  secret::Blocks blocks(pool);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.place == Place::Pool ? "pool " : "heap ") << c.length);
    auto* block = static_cast<std::uint8_t*>(blocks.allocate(c.length, c.place));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 16, 0u);
    EXPECT_TRUE(allZero(block, c.length));
    EXPECT_EQ(pool.protectionOf(block).has_value(), c.place == Place::Pool);
    const auto held = blocks.held();
    EXPECT_EQ(c.place == Place::Pool ? held.pool : held.heap, c.length);
    EXPECT_EQ(c.place == Place::Pool ? held.heap : held.pool, 0u);
    std::fill_n(block, c.length, 0xa5);
    blocks.release(block);
    EXPECT_EQ(blocks.held().pool + blocks.held().heap, 0u);
    // A small pool block's pages stay, wiped; a heap block cannot be read.
    if (c.place == Place::Pool && c.length < 1000) {
      EXPECT_TRUE(allZero(block, c.length));
    }
  }
  EXPECT_EQ(blocks.peak().pool, 70000u);
  EXPECT_EQ(blocks.peak().heap, 70000u);
  blocks.release(nullptr);
}

TEST(SecretBlocks, ABlockOfAnotherOriginAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  secret::Blocks blocks;
  alignas(16) std::uint8_t foreign[64] = {};
  EXPECT_DEATH(blocks.release(foreign + 16), "");
}
