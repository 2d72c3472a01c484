// The platforms this program runs on, in order of preference, and the one
// choice among them at start (as GLFW chooses among its platform table).
#include <array>

#include "desktop/platform.h"
#include "desktop/x11/x11_platform.h"

namespace desktop {
namespace {

using Opener = std::expected<std::unique_ptr<Platform>, std::string> (*)();

constexpr std::array<Opener, 1> platforms = {&x11::openPlatform};

}  // namespace

std::expected<std::unique_ptr<Platform>, std::string> openPlatform() {
  std::expected<std::unique_ptr<Platform>, std::string> preferred = std::unexpected("");
  for (std::size_t i = 0; i < platforms.size(); ++i) {
    auto opened = platforms[i]();
    if (opened) return opened;
    if (i == 0) preferred = std::move(opened);
  }
  return preferred;
}

}  // namespace desktop
