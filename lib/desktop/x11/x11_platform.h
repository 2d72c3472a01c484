// The X11 platform: GLFW for the window, its input and its scale (a window
// with no GL context), and XCB connections of their own for the frames
// (x11_present.h) and the clipboard (x11_clipboard.h). This folder alone
// includes GLFW's and XCB's headers.
//
// GLFW is one per process; so is this platform. Main thread only, as GLFW
// is, except PlatformWindow::wake().
//
// A connection to the X server that breaks ends the process with one line
// and status 1 (x11_display.h), from openPlatform() on.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "desktop/platform.h"

namespace desktop::x11 {

// Connects to the X display the process was started on (DISPLAY). The
// platform, or GLFW's reason why there is no display.
[[nodiscard]] std::expected<std::unique_ptr<Platform>, std::string> openPlatform();

}  // namespace desktop::x11
