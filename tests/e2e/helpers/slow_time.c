/* Preloaded into the real program to hold a copy while it asks the server's
 * time: on the clipboard's thread (the thread named "clipboard"), the time
 * probe (an empty append to a property, the first step of every copy) is
 * sent only after a pause of PAUSE_SECONDS. It writes "holding the time
 * probe" to standard error when the pause begins, so that a test knows what
 * it sends meanwhile is read while the copy waits for that answer. Other
 * threads, and every other request, go through unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

enum { PAUSE_SECONDS = 2 };

xcb_void_cookie_t xcb_change_property(xcb_connection_t *c, uint8_t mode, xcb_window_t window,
                                      xcb_atom_t property, xcb_atom_t type, uint8_t format,
                                      uint32_t data_len, const void *data) {
  xcb_void_cookie_t (*real)(xcb_connection_t *, uint8_t, xcb_window_t, xcb_atom_t, xcb_atom_t,
                            uint8_t, uint32_t, const void *) =
      (xcb_void_cookie_t(*)(xcb_connection_t *, uint8_t, xcb_window_t, xcb_atom_t, xcb_atom_t,
                            uint8_t, uint32_t, const void *))dlsym(RTLD_NEXT, "xcb_change_property");
  char name[16] = "";
  if (mode == XCB_PROP_MODE_APPEND && data_len == 0 &&
      pthread_getname_np(pthread_self(), name, sizeof name) == 0 &&
      strcmp(name, "clipboard") == 0) {
    static const char line[] = "holding the time probe\n";
    if (write(STDERR_FILENO, line, sizeof line - 1) < 0) {
      /* Nobody to tell: the pause is still taken. */
    }
    struct timespec pause = {PAUSE_SECONDS, 0};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
  }
  return real(c, mode, window, property, type, format, data_len, data);
}
