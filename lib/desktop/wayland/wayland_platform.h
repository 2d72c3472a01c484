// The Wayland platform: our own client of libwayland (wayland_connection.h)
// with an xdg-shell toplevel, its input (wayland_input.h), scale
// (wayland_scale.h) and frames over wl_shm (wayland_present.h). This folder
// alone includes libwayland's, xkbcommon's and the generated protocol
// headers.
//
//  [X] Title and app_id (the class name, which names the desktop entry),
//      a minimum size, the compositor's size, `close` as on X11
//  [X] Server-side decorations where xdg-decoration agrees (sway, KWin);
//      else our own title bar (ui/titlebar.h) in a band above the content:
//      the surface is that much taller than framebufferSize(), size() and
//      placement() say; a drag moves, a double click maximises, a right
//      press opens the window menu
//  [X] Scale: the largest of the outputs the surface is on, or the
//      compositor's fractional scale through wp_viewporter, reported at once
//  [X] Clipboard with the secret mark and the withdrawal (wayland_clipboard.h)
//  [X] Input times: wayland_events.h (eventTime)
//  [X] A broken connection ends the process with one line, as on X11
//  [ ] Position, centring and icons: Wayland tells a client none of them
//      (placement() is 0,0 and the surface's size)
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
