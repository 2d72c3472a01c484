// A change of scale as the shell follows it, on a platform whose pixels
// per coordinate stay 1 (X11: the window grows in coordinates) and on one
// whose pixels per coordinate are the scale and change with it before the
// shell hears of it (Wayland: the window keeps its size in coordinates).
#include <gtest/gtest.h>

#include "desktop/null/null_window.h"
#include "desktop/platform.h"
#include "desktop/stage.h"
#include "ui/window.h"

namespace {

// The null window with pixels per coordinate a test sets.
class ScaledWindow final : public desktop::PlatformWindow {
 public:
  void show() override {}
  void dispatch(std::chrono::milliseconds) override {}
  void wake() override {}
  [[nodiscard]] ui::Size framebufferSize() const override {
    return {size_.width * perCoordinate, size_.height * perCoordinate};
  }
  [[nodiscard]] ui::Size size() const override { return size_; }
  void resize(int width, int height) override {
    size_ = {static_cast<float>(width), static_cast<float>(height)};
  }
  [[nodiscard]] float pixelsPerCoordinate() const override { return perCoordinate; }
  void setMinimumSize(int, int) override {}
  [[nodiscard]] ui::Placement placement() const override { return {}; }
  [[nodiscard]] std::expected<std::unique_ptr<desktop::Presenter>, std::string> makePresenter()
      override {
    return std::unexpected("none");
  }
  [[nodiscard]] std::expected<std::unique_ptr<ui::Clipboard>, std::string> makeClipboard()
      override {
    return std::unexpected("none");
  }

  float perCoordinate = 1;

 private:
  ui::Size size_{400, 300};
};

TEST(StageScale, TheWindowKeepsItsLookedAtSizeOnEitherKindOfPlatform) {
  struct Case {
    const char* name;
    float from;
    float to;
    float perCoordinateBefore;
    float perCoordinateAfter;  // what the platform says when it reports `to`
    ui::Size expected;         // coordinates
  };
  const Case cases[] = {
      {"X11 to 2x: twice the coordinates", 1, 2, 1, 1, {800, 600}},
      {"Wayland to 2x: the same coordinates", 1, 2, 1, 2, {400, 300}},
      {"Wayland from 2x to 1x", 2, 1, 2, 1, {400, 300}},
      {"Wayland to 1.5x", 1, 1.5f, 1, 1.5f, {400, 300}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desktop::Stage stage(c.from, ui::Variant::Light);
    ui::Window window("scaled");
    ScaledWindow surface;
    surface.perCoordinate = c.perCoordinateBefore;
    stage.followMinimumSize(surface, window);
    surface.perCoordinate = c.perCoordinateAfter;
    stage.changeScale(c.to, surface, window);
    EXPECT_EQ(surface.size().width, c.expected.width);
    EXPECT_EQ(surface.size().height, c.expected.height);
  }
}

}  // namespace
