// What the kernel records of the pool's pages on Linux: locked and left
// out of core dumps where it allows it, no failure where it refuses, and a
// large block's pages gone with it.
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

#include "support/bytes.h"

namespace {

using test_support::allZero;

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

