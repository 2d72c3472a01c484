/* Preloaded into the real program so that a test run by an ordinary user
 * may read its memory: the program's request to become non-dumpable (which
 * keeps other processes of the same user out of /proc/PID/mem) is reported
 * done and not made. Every other prctl(2) goes through unchanged. */
#define _GNU_SOURCE
#include <stdarg.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

int prctl(int option, ...) {
  va_list args;
  va_start(args, option);
  unsigned long arg2 = va_arg(args, unsigned long);
  unsigned long arg3 = va_arg(args, unsigned long);
  unsigned long arg4 = va_arg(args, unsigned long);
  unsigned long arg5 = va_arg(args, unsigned long);
  va_end(args);
  if (option == PR_SET_DUMPABLE && arg2 == 0) return 0;
  return (int)syscall(SYS_prctl, option, arg2, arg3, arg4, arg5);
}
