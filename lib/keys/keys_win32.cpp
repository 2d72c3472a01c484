// The random source on Windows.
#include <windows.h>
// After windows.h, which bcrypt.h needs.
#include <bcrypt.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "keys/keys.h"

namespace keys {

ssize_t osRandom(std::uint8_t* buffer, std::size_t length) {
  // One call takes at most a ULONG of bytes: a longer request is a short
  // read, which the contract allows.
  const auto count = static_cast<ULONG>(std::min<std::size_t>(length, ULONG_MAX));
  if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, buffer, count, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    // An NTSTATUS has no errno of its own; the generator failing is an
    // input/output error of the system's source.
    errno = EIO;
    return -1;
  }
  return static_cast<ssize_t>(count);
}

}  // namespace keys
