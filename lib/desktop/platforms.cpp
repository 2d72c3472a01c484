// The platforms this program runs on, in order of preference, and the one
// choice among them at start (as GLFW chooses among its platform table):
// Wayland where a compositor accepts the connection (WAYLAND_DISPLAY, or
// libwayland's default socket), else X11. When none opens, one line names
// every platform's reason.
#include <array>

#include "desktop/platform.h"
#include "desktop/wayland/wayland_platform.h"
#include "desktop/x11/x11_platform.h"

namespace desktop {
namespace {

using Opener = std::expected<std::unique_ptr<Platform>, std::string> (*)();

constexpr std::array<Opener, 2> platforms = {&wayland::openPlatform, &x11::openPlatform};

}  // namespace

std::expected<std::unique_ptr<Platform>, std::string> openPlatform() {
  std::string reasons;
  for (const Opener open : platforms) {
    auto opened = open();
    if (opened) return opened;
    reasons += (reasons.empty() ? "" : "; ") + opened.error();
  }
  return std::unexpected(reasons);
}

}  // namespace desktop
