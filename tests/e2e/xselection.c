/* Asks the CLIPBOARD owner for conversions that xclip cannot make, the way
 * an odd or hostile peer might, and prints what came back.
 *
 *     xselection multiple TARGET...   one MULTIPLE request for all TARGETs
 *     xselection at TIME TARGET       a request stamped TIME (not CurrentTime)
 *     xselection noproperty TARGET    a request with property None (obsolete)
 *     xselection badmultiple          MULTIPLE whose pair list is a STRING
 *     xselection vanish TARGET        asks, then exits at once: its window is
 *                                     gone before the owner can answer
 *
 * Prints one line per target: "TARGET VALUE" (8-bit data as text, atoms and
 * integers as numbers joined by ",") or "TARGET refused"; for the whole
 * request "refused" when the owner refused it. Exits 0 when an answer came.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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

static void printValue(const char* name, Atom property) {
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = NULL;
  if (property == None ||
      XGetWindowProperty(display, window, property, 0, 1024, False, AnyPropertyType, &type,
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

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: xselection multiple|at|noproperty|badmultiple ...\n");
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
      printValue(name ? name : "?", answered[i + 1]);
      XFree(name);
    }
    XFree(data);
    return 0;
  }
  if (strcmp(mode, "at") == 0 && argc == 4) {
    const Time time = strtoul(argv[2], NULL, 0);
    printValue(argv[3], request(XInternAtom(display, argv[3], False), answer, time));
    return 0;
  }
  if (strcmp(mode, "vanish") == 0 && argc == 3) {
    XConvertSelection(display, clipboard, XInternAtom(display, argv[2], False), answer, window,
                      CurrentTime);
    XSync(display, False);
    XCloseDisplay(display);
    return 0;
  }
  if (strcmp(mode, "noproperty") == 0 && argc == 3) {
    printValue(argv[2], request(XInternAtom(display, argv[2], False), None, CurrentTime));
    return 0;
  }
  fprintf(stderr, "xselection: unknown request\n");
  return 2;
}
