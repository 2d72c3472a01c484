// The pool's pages on Linux: anonymous mappings, madvise and mlock.
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "secret/pages.h"
#include "secret/secret.h"

namespace secret {

void wipe(void* bytes, std::size_t length) noexcept { explicit_bzero(bytes, length); }

Protection Pool::protectPages(void* pages, std::size_t length) noexcept {
  Protection granted;
  granted.dumpExcluded = madvise(pages, length, MADV_DONTDUMP) == 0;
  // The system call itself: sanitizer runtimes replace mlock() with a stub
  // that locks nothing and reports success.
  granted.locked = syscall(SYS_mlock, pages, length) == 0;
  return granted;
}

namespace pages {

std::size_t size() noexcept {
  const long size = sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<std::size_t>(size) : 4096;
}

void* map(std::size_t length) noexcept {
  void* pages = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return pages == MAP_FAILED ? nullptr : pages;
}

void unmap(void* pages, std::size_t length) noexcept {
  // Only a range that is not a mapping is refused, and ours always is one.
  [[maybe_unused]] const int unmapped = munmap(pages, length);
}

}  // namespace pages
}  // namespace secret
