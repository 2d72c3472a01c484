// A change of scale as the shell follows it, on a platform whose pixels
// per coordinate stay 1 (X11: the window grows in coordinates) and on one
// whose pixels per coordinate are the scale and change with it before the
// shell hears of it (Wayland: the window keeps its size in coordinates).
#include <gtest/gtest.h>

#include "desktop/loop.h"
#include "desktop/null/null_window.h"
#include "desktop/stage.h"
#include "ui/window.h"

namespace {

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
    desktop::LoopEvents events(window);
    desktop::null::NullWindow surface(events, {400, 300});
    surface.setPixelsPerCoordinate(c.perCoordinateBefore);
    stage.followMinimumSize(surface, window);
    surface.setPixelsPerCoordinate(c.perCoordinateAfter);
    stage.changeScale(c.to, surface, window);
    EXPECT_EQ(surface.size().width, c.expected.width);
    EXPECT_EQ(surface.size().height, c.expected.height);
  }
}

}  // namespace
