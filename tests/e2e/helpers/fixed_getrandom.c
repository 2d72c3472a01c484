/* Preloaded into the real program for pictures and demonstrations: the
 * random source always yields the scalar 1 (31 zero bytes, then 0x01), whose
 * key pair is widely published and safe to show. Never for real keys. */
#define _GNU_SOURCE
#include <stddef.h>
#include <string.h>
#include <sys/types.h>

ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
  (void)flags;
  memset(buffer, 0, length);
  if (length > 0) ((unsigned char*)buffer)[length - 1] = 1;
  return (ssize_t)length;
}
