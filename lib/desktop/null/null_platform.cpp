#include "desktop/null/null_platform.h"

#include "desktop/null/null_window.h"

namespace desktop::null {
namespace {

class NullPlatform final : public Platform {
 public:
  [[nodiscard]] float contentScale() const override { return 1; }
  [[nodiscard]] std::expected<std::unique_ptr<PlatformWindow>, std::string> openWindow(
      const WindowRequest& request, Events& events) override {
    return std::make_unique<NullWindow>(events, request.size);
  }
};

}  // namespace

std::expected<std::unique_ptr<Platform>, std::string> openPlatform() {
  return std::make_unique<NullPlatform>();
}

}  // namespace desktop::null
