/* A hostile peer of the CLIPBOARD owner: what any client on the display may
 * do to it.
 *
 *     xhostile destroy            destroys the owner's window
 *     xhostile clears SECONDS     floods the owner with forged SelectionClear
 *                                 events for SECONDS
 *     xhostile forge root TARGET  a forged SelectionRequest (SendEvent) that
 *                                 names the root window as the requestor
 *     xhostile forge missing TARGET   ... naming a window that does not exist
 *     xhostile request root TARGET    a real ConvertSelection, by the server,
 *                                 that names the root window
 *     xhostile keep TARGET        asks for TARGET into its own window and
 *                                 never deletes it: prints "got N" (bytes),
 *                                 then "left N" for each line on its input,
 *                                 the bytes still on its window
 *     xhostile targets SECONDS    asks for the CLIPBOARD's TARGETS as fast as
 *                                 the server takes the requests, for SECONDS,
 *                                 never waiting for an answer; prints
 *                                 "flooding" once the first ones have reached
 *                                 the server. Goes on whoever owns the
 *                                 CLIPBOARD meanwhile, or nobody.
 *     xhostile burst COUNT        COUNT requests for TARGETS, then destroys
 *                                 the owner's window, all in one go
 *
 * Each names its property XHOSTILE_LOOT. Prints "done N" (N events sent, or
 * 1) once the server has taken everything; exits 1 when nobody owns the
 * CLIPBOARD, 2 on bad arguments.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* A window id that names nothing: one of ours, created and destroyed. */
static Window missingWindow(Display* display) {
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  XDestroyWindow(display, window);
  XSync(display, False);
  return window;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: xhostile destroy|clears|forge|request|keep|targets|burst ...\n");
    return 2;
  }
  Display* display = XOpenDisplay(NULL);
  if (!display) {
    fprintf(stderr, "xhostile: cannot open display\n");
    return 1;
  }
  const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  const Atom loot = XInternAtom(display, "XHOSTILE_LOOT", False);
  const Window owner = XGetSelectionOwner(display, clipboard);
  if (owner == None) {
    fprintf(stderr, "xhostile: nobody owns the clipboard\n");
    return 1;
  }
  const char* mode = argv[1];
  long sent = 1;

  if (strcmp(mode, "destroy") == 0 && argc == 2) {
    XDestroyWindow(display, owner);
  } else if (strcmp(mode, "clears") == 0 && argc == 3) {
    const double until = now() + strtod(argv[2], NULL);
    XEvent event;
    memset(&event, 0, sizeof event);
    event.xselectionclear.type = SelectionClear;
    event.xselectionclear.window = owner;
    event.xselectionclear.selection = clipboard;
    event.xselectionclear.time = CurrentTime;
    for (sent = 0; now() < until; ++sent) {
      XSendEvent(display, owner, False, NoEventMask, &event);
      if (sent % 1024 == 0) XFlush(display);
    }
  } else if ((strcmp(mode, "targets") == 0 || strcmp(mode, "burst") == 0) && argc == 3) {
    const int burst = strcmp(mode, "burst") == 0;
    const double until = now() + strtod(argv[2], NULL);
    const long count = strtol(argv[2], NULL, 10);
    const Atom targets = XInternAtom(display, "TARGETS", False);
    const Window window =
        XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    for (sent = 0; burst ? sent < count : now() < until; ++sent) {
      XConvertSelection(display, clipboard, targets, loot, window, CurrentTime);
      if (burst || sent % 1024 != 1023) continue;
      /* The answers are read and dropped, so that the flood costs this
       * client nothing. */
      XSync(display, False);
      while (XEventsQueued(display, QueuedAlready) > 0) {
        XEvent answer;
        XNextEvent(display, &answer);
      }
      if (sent == 1023) {
        printf("flooding\n");
        fflush(stdout);
      }
    }
    if (burst) XDestroyWindow(display, owner);
  } else if (strcmp(mode, "forge") == 0 && argc == 4) {
    Window requestor = DefaultRootWindow(display);
    if (strcmp(argv[2], "missing") == 0) {
      requestor = missingWindow(display);
    } else if (strcmp(argv[2], "root") != 0) {
      return 2;
    }
    XEvent event;
    memset(&event, 0, sizeof event);
    event.xselectionrequest.type = SelectionRequest;
    event.xselectionrequest.owner = owner;
    event.xselectionrequest.requestor = requestor;
    event.xselectionrequest.selection = clipboard;
    event.xselectionrequest.target = XInternAtom(display, argv[3], False);
    event.xselectionrequest.property = loot;
    event.xselectionrequest.time = CurrentTime;
    XSendEvent(display, owner, False, NoEventMask, &event);
  } else if (strcmp(mode, "request") == 0 && argc == 4 && strcmp(argv[2], "root") == 0) {
    XConvertSelection(display, clipboard, XInternAtom(display, argv[3], False), loot,
                      DefaultRootWindow(display), CurrentTime);
  } else if (strcmp(mode, "keep") == 0 && argc == 3) {
    const Window window =
        XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    XConvertSelection(display, clipboard, XInternAtom(display, argv[2], False), loot, window,
                      CurrentTime);
    for (;;) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == SelectionNotify && event.xselection.requestor == window) break;
    }
    for (int first = 1;; first = 0) {
      Atom type;
      int format;
      unsigned long count = 0, after = 0;
      unsigned char* data = NULL;
      if (XGetWindowProperty(display, window, loot, 0, 1024, False, AnyPropertyType, &type,
                             &format, &count, &after, &data) != Success) {
        count = 0;
      }
      XFree(data);
      printf("%s %lu\n", first ? "got" : "left", type == None ? 0UL : count);
      fflush(stdout);
      char line[64];
      if (!fgets(line, sizeof line, stdin)) break;
    }
    XCloseDisplay(display);
    return 0;
  } else {
    fprintf(stderr, "xhostile: unknown request\n");
    return 2;
  }
  XSync(display, False);
  printf("done %ld\n", sent);
  XCloseDisplay(display);
  return 0;
}
