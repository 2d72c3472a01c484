// The application object: runs one window on GLFW, on the main thread,
// event-driven. The window has no GL context: each frame is drawn on the CPU
// (renderer.h) and put into the window by an X11Presenter (x11_present.h);
// the window is drawn again on expose, resize and a change of scale. The loop sleeps in glfwWaitEvents until something
// happens and draws only the frames that input, a resize or an action
// calls for, so a window at rest costs no CPU.
//
// The application takes no signals itself. Whoever watches them (in this
// program the signal watch of lib/cli, wired up in cmd/) ends the loop
// through requestStop(), and alone decides what a signal means.
//
// The window's clipboard is an X11Clipboard of the application's own (GLFW
// never owns the selection); when the loop ends, run() hands a plain text
// still on it to a clipboard manager, waiting at most
// X11Clipboard::handoverTimeout, before it returns.
//
// The window follows the desktop: its light or dark preference (through
// the settings portal, portal.h) at start and whenever it changes, and its
// content scale, at start and whenever GLFW reports a new one (a move to
// another monitor, a changed setting), with fonts made again at the new
// scale. Its minimum size holds its content and every open dialog whole.
//
// One application and one loop per process. This is the only part of the
// program that knows GLFW.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "ui/style.h"
#include "ui/window.h"

namespace desktop {

class App {
 public:
  // An application without a unique identifier: it keeps no preferences,
  // storage or metadata.
  App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Shows `window` (at its initial size, never smaller than its content,
  // centred on the screen's work area when it asks for that) and runs the
  // event loop until the window is closed or stop is requested. Main thread
  // only. Returns an error text when no window can be opened (no display, a
  // visual the presenter cannot draw into) or when the display stops taking
  // the frames; writes nothing itself.
  [[nodiscard]] std::optional<std::string> run(ui::Window& window);

  // How task bars and docks know the window and group it with its menu
  // entry: the X11 WM_CLASS (its class is what a desktop entry names in
  // StartupWMClass) and the window's icon, PNG images of one picture at
  // several sizes. Empty names leave GLFW's default (the title); an image
  // that does not decode is left out. Call before run(); the images' bytes
  // must outlive it.
  struct DesktopIdentity {
    std::string className;
    std::string instanceName;
    std::span<const std::span<const std::uint8_t>> iconPngs;
  };
  void setDesktopIdentity(DesktopIdentity identity) { identity_ = std::move(identity); }

  // Asks a running loop to end and wakes it; returns whether a loop was
  // running (it then ends, as a close would, and run() returns). Before the
  // loop starts (the window is not yet shown) and after it has ended the
  // request does nothing and returns false. Thread-safe, from any thread,
  // at any time; never waits for the loop.
  static bool requestStop();

 private:
  DesktopIdentity identity_;
};

}  // namespace desktop
