/* A stand-in clipboard manager for tests: owns CLIPBOARD_MANAGER and, when a
 * client asks it to convert SAVE_TARGETS (as a client does at exit), saves
 * the CLIPBOARD the way desktop managers do, then serves the saved text as
 * the new CLIPBOARD owner.
 *
 * Saving: asks the owner for TARGETS, reads the list of targets the client
 * put in its SAVE_TARGETS property, fetches them all in one MULTIPLE
 * request, takes CLIPBOARD and answers the client.
 *
 *     xclipmanager [mute]
 *
 * A mute manager owns CLIPBOARD_MANAGER and answers nothing, as a hung one
 * would.
 *
 * Standard output, one line each, flushed:
 *     ready                        once it owns CLIPBOARD_MANAGER
 *     asked TARGET                 any request to CLIPBOARD_MANAGER
 *     targets ATOM...              the owner's TARGETS
 *     save-list ATOM...            the client's list of targets to save
 *     saved TARGET TEXT            each target the MULTIPLE request got
 *     refused TARGET               each target it did not get
 *     ping                         the root window's XCLIPMANAGER_PING
 *                                  property changed (xprop -root -set):
 *                                  everything sent to it before is handled
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MAX_TARGETS 16

static Display* display;
static Window window;
static Atom ping, clipboard, manager, saveTargets, targetsAtom, multiple, atomPair, utf8, reply;
static char* saved;

static void say(const char* format, const char* a, const char* b) {
  printf(format, a, b);
  fflush(stdout);
}

static void sayAtoms(const char* what, const Atom* atoms, unsigned long count) {
  printf("%s", what);
  for (unsigned long i = 0; i < count; ++i) {
    char* name = XGetAtomName(display, atoms[i]);
    printf(" %s", name ? name : "?");
    XFree(name);
  }
  printf("\n");
  fflush(stdout);
}

/* Converts CLIPBOARD to `target` into our `property`; waits for the owner. */
static int convert(Atom target, Atom property) {
  XConvertSelection(display, clipboard, target, property, window, CurrentTime);
  XEvent event;
  for (;;) {
    XNextEvent(display, &event);
    if (event.type == SelectionNotify && event.xselection.selection == clipboard) {
      return event.xselection.property != None;
    }
  }
}

static unsigned long readProperty(Window from, Atom property, Atom* type, int* format,
                                  unsigned char** data) {
  unsigned long count = 0, after = 0;
  if (XGetWindowProperty(display, from, property, 0, 1024, False, AnyPropertyType, type, format,
                         &count, &after, data) != Success) {
    *data = NULL;
    return 0;
  }
  return count;
}

static void notify(const XSelectionRequestEvent* request, Atom property) {
  XEvent event = {0};
  event.xselection.type = SelectionNotify;
  event.xselection.requestor = request->requestor;
  event.xselection.selection = request->selection;
  event.xselection.target = request->target;
  event.xselection.property = property;
  event.xselection.time = request->time;
  XSendEvent(display, request->requestor, False, NoEventMask, &event);
  XFlush(display);
}

static void save(const XSelectionRequestEvent* request) {
  Atom type;
  int format;
  unsigned char* data;

  if (convert(targetsAtom, reply)) {
    unsigned long count = readProperty(window, reply, &type, &format, &data);
    sayAtoms("targets", (const Atom*)data, format == 32 ? count : 0);
    XFree(data);
  } else {
    sayAtoms("targets", NULL, 0);
  }

  Atom wanted[MAX_TARGETS];
  unsigned long wantedCount = 0;
  if (request->property != None) {
    unsigned long count = readProperty(request->requestor, request->property, &type, &format, &data);
    if (data && format == 32) {
      for (unsigned long i = 0; i < count && i < MAX_TARGETS; ++i) wanted[i] = ((Atom*)data)[i];
      wantedCount = count < MAX_TARGETS ? count : MAX_TARGETS;
    }
    XFree(data);
  }
  sayAtoms("save-list", wanted, wantedCount);

  /* One MULTIPLE request: (target, property) pairs on our window. */
  Atom pairs[2 * MAX_TARGETS];
  for (unsigned long i = 0; i < wantedCount; ++i) {
    char name[32];
    snprintf(name, sizeof name, "SAVED_%lu", i);
    pairs[2 * i] = wanted[i];
    pairs[2 * i + 1] = XInternAtom(display, name, False);
  }
  XChangeProperty(display, window, reply, atomPair, 32, PropModeReplace, (unsigned char*)pairs,
                  (int)(2 * wantedCount));
  if (wantedCount > 0 && convert(multiple, reply)) {
    unsigned long count = readProperty(window, reply, &type, &format, &data);
    const Atom* answered = (const Atom*)data;
    for (unsigned long i = 0; data && format == 32 && i + 1 < count; i += 2) {
      char* target = XGetAtomName(display, answered[i]);
      unsigned char* text = NULL;
      Atom textType;
      int textFormat;
      if (answered[i + 1] != None &&
          readProperty(window, answered[i + 1], &textType, &textFormat, &text) > 0) {
        say("saved %s %s\n", target ? target : "?", (const char*)text);
        if (!saved && answered[i] == utf8) saved = strdup((const char*)text);
      } else {
        say("refused %s%s\n", target ? target : "?", "");
      }
      XFree(text);
      XFree(target);
    }
    XFree(data);
  }

  if (saved) XSetSelectionOwner(display, clipboard, window, CurrentTime);
  notify(request, saved ? request->property : None);
}

/* Serves what it saved, as plain text. */
static void serve(const XSelectionRequestEvent* request) {
  Atom property = request->property != None ? request->property : request->target;
  if (request->target == targetsAtom) {
    Atom offered[] = {targetsAtom, utf8, XA_STRING};
    XChangeProperty(display, request->requestor, property, XA_ATOM, 32, PropModeReplace,
                    (unsigned char*)offered, 3);
  } else if (saved && (request->target == utf8 || request->target == XA_STRING)) {
    XChangeProperty(display, request->requestor, property, request->target, 8, PropModeReplace,
                    (unsigned char*)saved, (int)strlen(saved));
  } else {
    property = None;
  }
  notify(request, property);
}

int main(int argc, char** argv) {
  const int mute = argc > 1 && strcmp(argv[1], "mute") == 0;
  display = XOpenDisplay(NULL);
  if (!display) {
    fprintf(stderr, "xclipmanager: cannot open display\n");
    return 1;
  }
  clipboard = XInternAtom(display, "CLIPBOARD", False);
  manager = XInternAtom(display, "CLIPBOARD_MANAGER", False);
  saveTargets = XInternAtom(display, "SAVE_TARGETS", False);
  targetsAtom = XInternAtom(display, "TARGETS", False);
  multiple = XInternAtom(display, "MULTIPLE", False);
  atomPair = XInternAtom(display, "ATOM_PAIR", False);
  utf8 = XInternAtom(display, "UTF8_STRING", False);
  reply = XInternAtom(display, "XCLIPMANAGER_REPLY", False);
  ping = XInternAtom(display, "XCLIPMANAGER_PING", False);
  XSelectInput(display, DefaultRootWindow(display), PropertyChangeMask);
  window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(display, manager, window, CurrentTime);
  if (XGetSelectionOwner(display, manager) != window) {
    fprintf(stderr, "xclipmanager: another manager runs\n");
    return 1;
  }
  say("ready\n", "", "");

  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == PropertyNotify && event.xproperty.atom == ping) say("ping\n", "", "");
    if (event.type != SelectionRequest) continue;
    const XSelectionRequestEvent* request = &event.xselectionrequest;
    if (request->selection == manager) {
      char* name = XGetAtomName(display, request->target);
      say("asked %s\n", name ? name : "?", "");
      XFree(name);
      if (mute) continue;
      if (request->target == saveTargets) {
        save(request);
      } else {
        notify(request, None);
      }
    } else if (request->selection == clipboard) {
      serve(request);
    }
  }
}
