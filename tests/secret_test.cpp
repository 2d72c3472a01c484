// The pool for key material: blocks that are zeroed, apart, wiped on
// release, and still usable where the system refuses to protect them. What
// the system itself records of the pages is checked in
// secret_posix_test.cpp and secret_win32_test.cpp.
#include "secret/secret.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "secret/blocks.h"
#include "support/bytes.h"

namespace {

using test_support::allZero;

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
