// The pool's pages on Windows: VirtualAlloc and VirtualLock.
//
// Windows has no mark that keeps pages out of a dump: whoever holds a
// handle to the process (Windows Error Reporting, a debugger) may write any
// committed page into one. So no arena is ever reported dump-excluded here.
#include <windows.h>

#include "secret/pages.h"
#include "secret/secret.h"

namespace secret {

void wipe(void* bytes, std::size_t length) noexcept { SecureZeroMemory(bytes, length); }

Protection Pool::protectPages(void* pages, std::size_t length) noexcept {
  Protection granted;
  // Refused once the locked pages would pass the working set's minimum
  // (a few hundred KiB unless the process raised it).
  granted.locked = VirtualLock(pages, length) != 0;
  return granted;
}

namespace pages {

std::size_t size() noexcept {
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  return system.dwPageSize > 0 ? system.dwPageSize : 4096;
}

void* map(std::size_t length) noexcept {
  return VirtualAlloc(nullptr, length, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void unmap(void* pages, std::size_t) noexcept {
  // Releases the whole reservation, locked pages included; refused only for
  // an address that VirtualAlloc did not give, and ours always is one.
  [[maybe_unused]] const BOOL released = VirtualFree(pages, 0, MEM_RELEASE);
}

}  // namespace pages
}  // namespace secret
