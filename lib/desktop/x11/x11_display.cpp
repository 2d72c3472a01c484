#include "desktop/x11/x11_display.h"

#include <X11/Xlib.h>
#include <errno.h>  // program_invocation_short_name
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>

// From GLFW's native access (see x11_platform.cpp): its Xlib connection.
extern "C" Display* glfwGetX11Display(void);

namespace desktop::x11 {
namespace {

// Xlib's I/O error handler must not return: Xlib would exit itself.
[[noreturn]] int endProcess(Display*) {
  static constexpr char reason[] = ": lost the X display: the connection to the server broke\n";
  const char* name = program_invocation_short_name;
  iovec line[] = {{const_cast<char*>(name), std::strlen(name)},
                  {const_cast<char*>(reason), sizeof reason - 1}};
  // Nothing else can be said when standard error cannot be written.
  [[maybe_unused]] const ssize_t written = writev(STDERR_FILENO, line, 2);
  _exit(1);
}

}  // namespace

void endOnLostDisplay() { XSetIOErrorHandler(endProcess); }

bool eventsWaiting() {
  Display* display = glfwGetX11Display();
  return display && XPending(display) > 0;
}

}  // namespace desktop::x11
