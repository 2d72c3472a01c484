// The X11 platform: GLFW for the window and its input (no GL context), XCB
// connections of their own for the frames (x11_present.h) and the
// clipboard (x11_clipboard.h). This folder alone includes GLFW's, Xlib's
// and XCB's headers.
//
//  [X] Content scale from GLFW (Xft.dpi), followed while running
//  [X] Window manager's decorations; WM_CLASS and icons from the request
//  [X] Clipboard with the secret mark and the withdrawal (x11_clipboard.h)
//  [X] Input times (platform.h: Events): GLFW gives none and X's are the
//      server's clock, so an event already waiting when a dispatch begins
//      is stamped with the end of the dispatch before; one that wakes a
//      wait, as it is handed over. Never later than it reached us; what it
//      spent on the way from the server is not seen.
//  [X] A broken connection ends the process with one line (x11_display.h)
//  [ ] More than one window, or one platform per process (GLFW is one)
//
// Main thread only, as GLFW is, except PlatformWindow::wake().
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
