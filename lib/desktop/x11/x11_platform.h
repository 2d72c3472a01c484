// The X11 platform: GLFW for the window, its input and its scale (a window
// with no GL context), and XCB connections of their own for the frames
// (x11_present.h) and the clipboard (x11_clipboard.h). This folder alone
// includes GLFW's and XCB's headers.
//
// GLFW is one per process; so is this platform. Main thread only, as GLFW
// is, except PlatformWindow::wake().
//
// When input arrived (Events, platform.h): GLFW hands over no event's time,
// and an X event's own time is the server's clock, which nothing here ties
// to ours. The rule instead: an event that already waits when a dispatch
// begins (read by Xlib, or in the connection) came after the previous
// dispatch had read everything, and is stamped with the time that dispatch
// ended; an event that wakes a dispatch which waited is stamped as GLFW
// hands it over. A stamp is thus never later than the event reached the
// process (but for the moment GLFW takes to hand over what woke a wait).
// Input that waited in the connection while a frame was being put
// on screen, however long that took, counts as having come before the
// frame: a dialog that frame showed first drops it. The cost is that input
// which came while the loop was busy counts as up to one pass of the loop
// (a frame) older than it is, which matters only within a new dialog's
// first quarter second: such a key is dropped and has to be pressed again. What it cannot
// see is time the event spent on the way from the server (a key typed
// before a dialog's pixels arrived, but whose event reached the process
// only well after that frame): that needs the server's times.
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
