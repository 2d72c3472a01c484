/* Asks the CLIPBOARD owner for conversions that xclip cannot make, the way
 * an odd or hostile peer might, and prints what came back.
 *
 *     xselection multiple TARGET...   one MULTIPLE request for all TARGETs
 *     xselection at TIME TARGET       a request stamped TIME (not CurrentTime)
 *     xselection noproperty TARGET    a request with property None (obsolete)
 *     xselection badmultiple          MULTIPLE whose pair list is a STRING
 *     xselection refused COUNT TARGET COUNT requests the owner refuses, by turns a
 *                                     badmultiple and a UTF8_STRING stamped at
 *                                     time 1 (before any copy), then TARGET;
 *                                     each from a window of its own
 *     xselection burst COUNT TARGET   COUNT requests for TARGET sent at once,
 *                                     each into a property of its own; prints
 *                                     "served N" once every answer has come,
 *                                     or 5 s have passed
 *     xselection vanish TARGET        asks, then exits at once: its window is
 *                                     gone before the owner can answer
 *     xselection save TEXT SECONDS    owns CLIPBOARD with TEXT (UTF8_STRING) and
 *                                     asks the clipboard manager to save it, as
 *                                     a program does at exit; serves it
 *                                     meanwhile, and prints "answered SECONDS"
 *                                     (the manager's SelectionNotify, and
 *                                     "saved" when it took the text) or
 *                                     "no answer" after SECONDS
 *     xselection owner SELECTION      prints "owner 0xID" or "owner none": who
 *                                     holds SELECTION (CLIPBOARD_MANAGER, say),
 *                                     which xclip cannot tell without asking
 *                                     the owner itself
 *     xselection into WINDOW TARGET   asks for TARGET into another client's
 *                                     WINDOW and reads it there, as any client
 *                                     may; the answer's SelectionNotify goes to
 *                                     WINDOW's creator, so the property's change
 *                                     is what it waits for, at most 5 s
 *
 * Prints one line per target: "TARGET VALUE" (8-bit data as text, atoms and
 * integers as numbers joined by ",") or "TARGET refused"; for the whole
 * request "refused" when the owner refused it. Exits 0 when an answer came.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static Display* display;
static Window window;
static Atom clipboard;

/* Waits for the owner's SelectionNotify; returns its property. */
static Atom request(Atom target, Atom property, Time time) {
  XConvertSelection(display, clipboard, target, property, window, time);
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == SelectionNotify && event.xselection.requestor == window) {
      return event.xselection.property;
    }
  }
}

/* Prints `property` of `from` as the owner wrote it there. */
static void printValue(Window from, const char* name, Atom property) {
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = NULL;
  if (property == None ||
      XGetWindowProperty(display, from, property, 0, 1024, False, AnyPropertyType, &type,
                         &format, &count, &after, &data) != Success ||
      type == None) {
    printf("%s refused\n", name);
    return;
  }
  printf("%s ", name);
  if (format == 8) {
    fwrite(data, 1, count, stdout);
  } else {
    for (unsigned long i = 0; i < count; ++i) {
      printf("%s%lu", i ? "," : "", format == 32 ? ((unsigned long*)data)[i] : 0UL);
    }
  }
  printf("\n");
  XFree(data);
}

static double seconds(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

/* The next event, waiting until `until` (seconds()) at most; 0 when none
 * came by then. */
static int nextEventBefore(XEvent* event, double until) {
  while (!XPending(display)) {
    const double left = until - seconds();
    struct pollfd server = {ConnectionNumber(display), POLLIN, 0};
    if (left <= 0 || poll(&server, 1, (int)(left * 1000) + 1) < 0) return 0;
  }
  XNextEvent(display, event);
  return 1;
}

/* Owns CLIPBOARD with `text` and asks CLIPBOARD_MANAGER to save it; serves
 * TARGETS and UTF8_STRING to whoever asks until the manager answers or
 * `limit` seconds have passed. */
static int save(const char* text, double limit) {
  const Atom manager = XInternAtom(display, "CLIPBOARD_MANAGER", False);
  const Atom saveTargets = XInternAtom(display, "SAVE_TARGETS", False);
  const Atom targets = XInternAtom(display, "TARGETS", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const Atom list = XInternAtom(display, "XSELECTION_SAVE", False);
  XSetSelectionOwner(display, clipboard, window, CurrentTime);
  if (XGetSelectionOwner(display, clipboard) != window) {
    fprintf(stderr, "xselection: could not take CLIPBOARD\n");
    return 1;
  }
  XChangeProperty(display, window, list, XA_ATOM, 32, PropModeReplace,
                  (const unsigned char*)&utf8, 1);
  const double start = seconds();
  XConvertSelection(display, manager, saveTargets, list, window, CurrentTime);
  XFlush(display);
  for (;;) {
    while (!XPending(display)) {
      const double left = limit - (seconds() - start);
      struct pollfd server = {ConnectionNumber(display), POLLIN, 0};
      if (left <= 0 || poll(&server, 1, (int)(left * 1000) + 1) < 0) {
        printf("no answer\n");
        return 0;
      }
    }
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == SelectionNotify && event.xselection.selection == manager) {
      printf("answered %.3f%s\n", seconds() - start,
             event.xselection.property != None ? " saved" : "");
      return 0;
    }
    if (event.type != SelectionRequest) continue;
    const XSelectionRequestEvent* asked = &event.xselectionrequest;
    Atom property = asked->property != None ? asked->property : asked->target;
    if (asked->target == targets) {
      const Atom offered[] = {targets, utf8};
      XChangeProperty(display, asked->requestor, property, XA_ATOM, 32, PropModeReplace,
                      (const unsigned char*)offered, 2);
    } else if (asked->target == utf8) {
      XChangeProperty(display, asked->requestor, property, utf8, 8, PropModeReplace,
                      (const unsigned char*)text, (int)strlen(text));
    } else {
      property = None;
    }
    XEvent answer = {0};
    answer.xselection.type = SelectionNotify;
    answer.xselection.requestor = asked->requestor;
    answer.xselection.selection = asked->selection;
    answer.xselection.target = asked->target;
    answer.xselection.property = property;
    answer.xselection.time = asked->time;
    XSendEvent(display, asked->requestor, False, NoEventMask, &answer);
    XFlush(display);
  }
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr,
            "usage: xselection multiple|at|noproperty|badmultiple|refused|burst|vanish|save|owner|"
            "into ...\n");
    return 2;
  }
  display = XOpenDisplay(NULL);
  if (!display) {
    fprintf(stderr, "xselection: cannot open display\n");
    return 1;
  }
  clipboard = XInternAtom(display, "CLIPBOARD", False);
  window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  const Atom answer = XInternAtom(display, "XSELECTION_ANSWER", False);
  const Atom multiple = XInternAtom(display, "MULTIPLE", False);
  const char* mode = argv[1];

  if (strcmp(mode, "multiple") == 0 || strcmp(mode, "badmultiple") == 0) {
    Atom pairs[64];
    int count = 0;
    if (strcmp(mode, "multiple") == 0) {
      for (int i = 2; i < argc && count < 64; ++i) {
        char name[32];
        snprintf(name, sizeof name, "XSELECTION_%d", i);
        pairs[count++] = XInternAtom(display, argv[i], False);
        pairs[count++] = XInternAtom(display, name, False);
      }
      XChangeProperty(display, window, answer, XInternAtom(display, "ATOM_PAIR", False), 32,
                      PropModeReplace, (unsigned char*)pairs, count);
    } else {
      XChangeProperty(display, window, answer, XA_STRING, 8, PropModeReplace,
                      (const unsigned char*)"UTF8_STRING", 11);
    }
    if (request(multiple, answer, CurrentTime) == None) {
      printf("refused\n");
      return 0;
    }
    Atom type;
    int format;
    unsigned long items = 0, after = 0;
    unsigned char* data = NULL;
    XGetWindowProperty(display, window, answer, 0, 1024, False, AnyPropertyType, &type, &format,
                       &items, &after, &data);
    const unsigned long* answered = (const unsigned long*)data;
    for (unsigned long i = 0; data && format == 32 && i + 1 < items; i += 2) {
      char* name = XGetAtomName(display, answered[i]);
      printValue(window, name ? name : "?", answered[i + 1]);
      XFree(name);
    }
    XFree(data);
    return 0;
  }
  if (strcmp(mode, "refused") == 0 && argc == 4) {
    const long count = strtol(argv[2], NULL, 10);
    for (long i = 0; i < count; ++i) {
      window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
      Atom property = None;
      if (i % 2 == 0) {
        XChangeProperty(display, window, answer, XA_STRING, 8, PropModeReplace,
                        (const unsigned char*)"UTF8_STRING", 11);
        property = request(multiple, answer, CurrentTime);
      } else {
        property = request(XInternAtom(display, "UTF8_STRING", False), answer, 1);
      }
      printf("%s\n", property == None ? "refused" : "served");
    }
    window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    printValue(window, argv[3], request(XInternAtom(display, argv[3], False), answer, CurrentTime));
    return 0;
  }
  if (strcmp(mode, "burst") == 0 && argc == 4) {
    const long count = strtol(argv[2], NULL, 10);
    const Atom target = XInternAtom(display, argv[3], False);
    for (long i = 0; i < count; ++i) {
      char name[32];
      snprintf(name, sizeof name, "XSELECTION_%ld", i);
      XConvertSelection(display, clipboard, target, XInternAtom(display, name, False), window,
                        CurrentTime);
    }
    XFlush(display);
    const double until = seconds() + 5.0;
    long answered = 0, served = 0;
    XEvent event;
    while (answered < count && nextEventBefore(&event, until)) {
      if (event.type != SelectionNotify || event.xselection.requestor != window) continue;
      ++answered;
      if (event.xselection.property != None) ++served;
    }
    printf("served %ld\n", served);
    return 0;
  }
  if (strcmp(mode, "at") == 0 && argc == 4) {
    const Time time = strtoul(argv[2], NULL, 0);
    printValue(window, argv[3], request(XInternAtom(display, argv[3], False), answer, time));
    return 0;
  }
  if (strcmp(mode, "vanish") == 0 && argc == 3) {
    XConvertSelection(display, clipboard, XInternAtom(display, argv[2], False), answer, window,
                      CurrentTime);
    XSync(display, False);
    XCloseDisplay(display);
    return 0;
  }
  if (strcmp(mode, "save") == 0 && argc == 4) {
    return save(argv[2], strtod(argv[3], NULL));
  }
  if (strcmp(mode, "owner") == 0 && argc == 3) {
    const Window owner = XGetSelectionOwner(display, XInternAtom(display, argv[2], False));
    if (owner == None) {
      printf("owner none\n");
    } else {
      printf("owner 0x%lx\n", (unsigned long)owner);
    }
    return 0;
  }
  if (strcmp(mode, "into") == 0 && argc == 4) {
    const Window into = (Window)strtoul(argv[2], NULL, 0);
    XSelectInput(display, into, PropertyChangeMask);
    XConvertSelection(display, clipboard, XInternAtom(display, argv[3], False), answer, into,
                      CurrentTime);
    const double until = seconds() + 5.0;
    XEvent event;
    while (nextEventBefore(&event, until)) {
      if (event.type == PropertyNotify && event.xproperty.window == into &&
          event.xproperty.atom == answer && event.xproperty.state == PropertyNewValue) {
        printValue(into, argv[3], answer);
        return 0;
      }
    }
    printf("%s refused\n", argv[3]);
    return 0;
  }
  if (strcmp(mode, "noproperty") == 0 && argc == 3) {
    printValue(window, argv[2], request(XInternAtom(display, argv[2], False), None, CurrentTime));
    return 0;
  }
  fprintf(stderr, "xselection: unknown request\n");
  return 2;
}
