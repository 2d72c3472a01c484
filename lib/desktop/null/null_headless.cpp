#include "desktop/null/null_headless.h"

namespace desktop {

Headless::Headless(float scale, ui::Variant variant)
    : stage_(scale, variant, [this] { return now_; }) {}

bool Headless::frame(ui::Window& window, ui::Size size) {
  surface_.resize(static_cast<int>(size.width), static_cast<int>(size.height));
  // Without a presenter nothing can fail; a test's presenter fails only
  // when the test says so.
  [[maybe_unused]] const auto drawn = stage_.frame(window, size, now_, presenter_);
  if (!window.runPendingActions()) return false;
  stage_.followMinimumSize(surface_, window);
  return true;
}

ui::Canvas Headless::pixels() const {
  ui::Canvas canvas;
  ui::render(drawData(), textures().lookup(), canvas);
  return canvas;
}

bool Headless::click(ui::Window& window, const ui::Button& button, ui::Size size) {
  const ui::Rect area = button.area();
  const float x = area.x + area.width / 2;
  const float y = area.y + area.height / 2;
  window.pointerPressed(x, y, now_);
  window.pointerReleased(x, y, now_);
  return frame(window, size);
}

}  // namespace desktop
