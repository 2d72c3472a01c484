/* A hostile peer of the program's window: what any client on the display
 * may do to the window's frames.
 *
 *     xpeer exposes WINDOW SECONDS [RATE]
 *                                   floods WINDOW with sent Expose events for
 *                                   SECONDS, as fast as the server takes them
 *                                   or RATE a second, and counts the frames
 *                                   drawn into it meanwhile (the DAMAGE
 *                                   extension's reports, one for each put of
 *                                   a frame from shared memory)
 *
 * Prints "done N frames M" (N events sent) once the server has taken
 * everything; exits 1 when the display cannot be opened or has no DAMAGE, 2
 * on bad arguments.
 */
#include <X11/Xlibint.h>
#include <X11/extensions/damageproto.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* An Expose of the whole window, as the server would send it but marked
 * sent by SendEvent, to every client that selected exposures on it. */
static void sendExpose(Display* display, Window window) {
  XEvent event;
  memset(&event, 0, sizeof event);
  event.xexpose.type = Expose;
  event.xexpose.window = window;
  event.xexpose.width = 4096;
  event.xexpose.height = 4096;
  XSendEvent(display, window, False, ExposureMask, &event);
}

/* Damage reports arrive as events of an extension that Xlib has no
 * library for here: each is kept with its type and nothing else. */
static Bool keepDamage(Display* display, XEvent* event, xEvent* wire) {
  (void)display;
  event->type = wire->u.u.type & 0x7F;
  return True;
}

/* Asks for a report of every rectangle drawn into `window`; the reports'
 * event type, or -1 without DAMAGE. */
static int watchDamage(Display* dpy, Window window) {
  int opcode, event, error;
  if (!XQueryExtension(dpy, "DAMAGE", &opcode, &event, &error)) return -1;
  XESetWireToEvent(dpy, event + XDamageNotify, keepDamage);
  LockDisplay(dpy);
  xDamageQueryVersionReq* version;
  GetReq(DamageQueryVersion, version);
  version->reqType = (CARD8)opcode;
  version->damageReqType = X_DamageQueryVersion;
  version->majorVersion = 1;
  version->minorVersion = 1;
  xDamageQueryVersionReply reply;
  const Status answered = _XReply(dpy, (xReply*)&reply, 0, xTrue);
  xDamageCreateReq* create;
  GetReq(DamageCreate, create);
  create->reqType = (CARD8)opcode;
  create->damageReqType = X_DamageCreate;
  create->damage = (CARD32)XAllocID(dpy);
  create->drawable = (CARD32)window;
  create->level = XDamageReportRawRectangles;
  UnlockDisplay(dpy);
  SyncHandle();
  XSync(dpy, False);
  return answered ? event + XDamageNotify : -1;
}

/* Takes the events that have come; the number of damage reports among them. */
static long countDamage(Display* display, int damage) {
  long count = 0;
  while (XPending(display)) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == damage) ++count;
  }
  return count;
}

int main(int argc, char** argv) {
  if ((argc != 4 && argc != 5) || strcmp(argv[1], "exposes") != 0) {
    fprintf(stderr, "usage: xpeer exposes WINDOW SECONDS [RATE]\n");
    return 2;
  }
  const Window window = (Window)strtoul(argv[2], NULL, 0);
  const double seconds = strtod(argv[3], NULL);
  const double rate = argc == 5 ? strtod(argv[4], NULL) : 0;
  Display* display = XOpenDisplay(NULL);
  if (!display) {
    fprintf(stderr, "xpeer: cannot open display\n");
    return 1;
  }
  const int damage = watchDamage(display, window);
  if (damage < 0) {
    fprintf(stderr, "xpeer: no DAMAGE extension\n");
    return 1;
  }
  long sent = 0;
  long frames = 0;
  const double start = now();
  const double until = start + seconds;
  for (double t = start; t < until; t = now(), ++sent) {
    if (rate > 0) {
      /* Paced: each event at its time, the server's reports taken meanwhile. */
      const double due = start + (double)sent / rate;
      if (due > t) {
        const struct timespec pause = {(time_t)(due - t),
                                       (long)((due - t - (double)(time_t)(due - t)) * 1e9)};
        nanosleep(&pause, NULL);
      }
      sendExpose(display, window);
      XFlush(display);
      frames += countDamage(display, damage);
    } else {
      sendExpose(display, window);
      if (sent % 256 == 0) {
        XSync(display, False);
        frames += countDamage(display, damage);
      }
    }
  }
  XSync(display, False);
  frames += countDamage(display, damage);
  printf("done %ld frames %ld\n", sent, frames);
  XCloseDisplay(display);
  return 0;
}
