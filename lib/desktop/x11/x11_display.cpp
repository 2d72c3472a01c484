#include "desktop/x11/x11_display.h"

#include <X11/Xlib.h>

#include "process/last_line.h"

// From GLFW's native access (see x11_platform.cpp): its Xlib connection.
extern "C" Display* glfwGetX11Display(void);

namespace desktop::x11 {
namespace {

// Xlib's I/O error handler must not return: Xlib would exit itself.
[[noreturn]] int endProcess(Display*) {
  process::endWithLine("lost the X display: the connection to the server broke");
}

}  // namespace

void endOnLostDisplay() { XSetIOErrorHandler(endProcess); }

bool eventsWaiting() {
  Display* display = glfwGetX11Display();
  return display && XPending(display) > 0;
}

}  // namespace desktop::x11
