// The Wayland platform: our own client of libwayland (wayland_connection.h)
// with an xdg-shell toplevel for the window, its input (wayland_input.h),
// its scale and the frames put into it over wl_shm (wayland_present.h).
// This folder alone includes libwayland's, xkbcommon's and the generated
// protocol headers.
//
// The window: title and app_id from the request (the app_id is the class
// name, "quillet" by default, which names the desktop entry), resizable
// with a minimum size, the size the compositor configures (0 x 0: ours),
// `close` ends it as on X11. Server-side decorations where the compositor
// offers xdg-decoration and agrees to draw them (sway, KWin); elsewhere
// (weston, mutter) a title bar of our own (ui/titlebar.h) in a
// band above the content: the surface is that much taller than what
// framebufferSize(), size() and placement() report, the pointer's
// coordinates are the content's, the compositor's sizes (configure, the
// minimum size) are the whole surface's. The bar (ownTitleBar(), drawn by
// the stage in the theme) shows the title and a close button; a drag on it
// moves the window (xdg_toplevel.move), a double click maximises it or puts
// it back, a right press opens the compositor's window menu, a click on
// the close button closes it as `close` does. Icons are for the desktop
// entry to name: xdg-shell carries none.
//
// Scale: the buffer scale is the largest scale of the outputs the surface
// is on (wl_surface.enter/leave, wl_output.scale), the largest of all while
// it is on none; where the compositor offers wp_fractional_scale_v1 and
// wp_viewporter, its preferred scale instead, the frames then drawn at it
// and shown at the surface's size. A change is reported at once
// (Events::scaleReported), with the new pixelsPerCoordinate().
//
// Where the window is: Wayland tells a client neither its position nor the
// output's layout, so placement() reports 0,0 and the surface's size, and
// `centred` is the compositor's business.
//
// Times of input: wayland_events.h (eventTime) and wayland_input.h.
//
// A connection that breaks while the window waits for events ends the
// process with one line, "<program>: lost the Wayland display: ..." and
// status 1, as the X11 platform does; a presenter finding it broken
// returns that line as its error.
//
// The clipboard is not made here yet (makeClipboard() says so); what one
// needs of this connection is in wayland_connection.h.
//
// One per process. Main thread only, except PlatformWindow::wake().
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "desktop/platform.h"

namespace desktop::wayland {

// Connects to the compositor (wayland_connection.h: Connection::open): the
// platform, or why there is none.
[[nodiscard]] std::expected<std::unique_ptr<Platform>, std::string> openPlatform();

}  // namespace desktop::wayland
