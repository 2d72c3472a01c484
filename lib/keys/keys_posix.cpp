// The random source on Linux.
#include <sys/random.h>

#include "keys/keys.h"

namespace keys {

ssize_t osRandom(std::uint8_t* buffer, std::size_t length) {
  return getrandom(buffer, length, 0);
}

}  // namespace keys
