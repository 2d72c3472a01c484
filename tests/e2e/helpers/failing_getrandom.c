/* Preloaded into the real program to make the operating system's random
 * source fail: every getrandom(2) call reports EIO. The product itself has no
 * switch for this. */
#define _GNU_SOURCE
#include <errno.h>
#include <stddef.h>
#include <sys/types.h>

ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
  (void)buffer;
  (void)length;
  (void)flags;
  errno = EIO;
  return -1;
}
