// The application object: runs one window on GLFW and OpenGL, on the main
// thread, event-driven. The loop sleeps in glfwWaitEvents until something
// happens and draws only the frames that input, a resize or an action
// calls for, so a window at rest costs no CPU.
//
// From the moment its window shows, the application watches INT and TERM on
// a task of its own: the first one ends the loop, as a close would.
//
// One application and one loop per process. This is the only part of the
// widget layer that knows GLFW, OpenGL and the ImGui backends.
#pragma once

#include <optional>
#include <string>

#include "style.h"
#include "window.h"

namespace ui {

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
  // only. Returns an error text when no window can be opened (no display, no
  // OpenGL); writes nothing itself.
  [[nodiscard]] std::optional<std::string> run(Window& window, Variant variant = Variant::Light);

  // Asks the loop to end and wakes it. Thread-safe, from any thread, at any
  // time; a request made before the loop starts ends it as soon as it starts.
  static void requestStop();
};

}  // namespace ui
