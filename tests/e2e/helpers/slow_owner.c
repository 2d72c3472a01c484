/* Preloaded into the real program to stand for an X server slow to answer a
 * copy: on the clipboard's thread (the thread named "clipboard"), the
 * question who owns a selection, the last step of every copy, is sent only
 * after a pause of PAUSE_SECONDS. The claim waits in libxcb's buffer with
 * it, so nobody owns the clipboard meanwhile. Other threads, and every
 * other request, go through unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <time.h>
#include <xcb/xcb.h>

enum { PAUSE_SECONDS = 3 };

xcb_get_selection_owner_cookie_t xcb_get_selection_owner(xcb_connection_t *c,
                                                         xcb_atom_t selection) {
  xcb_get_selection_owner_cookie_t (*real)(xcb_connection_t *, xcb_atom_t) =
      (xcb_get_selection_owner_cookie_t(*)(xcb_connection_t *, xcb_atom_t))dlsym(
          RTLD_NEXT, "xcb_get_selection_owner");
  char name[16] = "";
  if (pthread_getname_np(pthread_self(), name, sizeof name) == 0 &&
      strcmp(name, "clipboard") == 0) {
    struct timespec pause = {PAUSE_SECONDS, 0};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
  }
  return real(c, selection);
}
