// The scale a Wayland window is drawn at among the outputs it is on.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>

#include "desktop/wayland/wayland_scale.h"

namespace {

TEST(WaylandScale, TheLargestOfTheOutputsTheWindowIsOn) {
  struct Case {
    const char* name;
    std::vector<std::int32_t> on;
    int unplaced;
    int expected;
  };
  const Case cases[] = {
      {"one output at 1", {1}, 2, 1},
      {"one at 2", {2}, 1, 2},
      {"across a 1 and a 3", {1, 3}, 1, 3},
      {"across a 3 and a 2", {3, 2}, 1, 3},
      {"on none yet", {}, 2, 2},
      {"nonsense from an output", {0}, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(desktop::wayland::bufferScale(c.on, c.unplaced), c.expected);
  }
}

TEST(WaylandScale, FractionalWhereTheCompositorPrefersOne) {
  struct Case {
    const char* name;
    int buffer;
    std::optional<std::uint32_t> preferred;
    float scale;
    int coordinates;
    int pixels;
  };
  const Case cases[] = {
      {"integer", 2, std::nullopt, 2.0f, 233, 466},
      {"1.5", 2, 180, 1.5f, 233, 350},  // 349.5 rounds away from zero
      {"1.25", 1, 150, 1.25f, 466, 583},
      {"a preferred 0 is none", 1, 0, 1.0f, 466, 466},
      {"a tiny window keeps a pixel", 1, 30, 0.25f, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const float scale = desktop::wayland::drawingScale(c.buffer, c.preferred);
    EXPECT_EQ(scale, c.scale);
    EXPECT_EQ(desktop::wayland::pixelsAt(c.coordinates, scale), c.pixels);
  }
}

}  // namespace
