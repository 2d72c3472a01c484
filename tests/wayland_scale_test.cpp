// The scale a Wayland window is drawn at among the outputs it is on, and
// the largest frame worth drawing at it.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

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

// A frame no larger than the outputs show at the scale it is drawn at:
// at 1000, a window hundreds of coordinates wide gets what one output of
// 1280 x 1024 pixels shows, not the 8192 x 8192 of the ceiling.
TEST(WaylandScale, TheLargestFrameIsWhatTheOutputsShowAtTheScale) {
  using desktop::wayland::LogicalSize;
  constexpr ui::FrameSize ceiling{8192, 8192};
  struct Case {
    const char* name;
    std::vector<LogicalSize> outputs;
    float scale;
    int width;
    int height;
  };
  const Case cases[] = {
      {"one output at 1", {{1280, 1024}}, 1.0f, 1281, 1025},
      {"one at 2", {{640, 512}}, 2.0f, 1282, 1026},
      {"fractional, rounded down by the compositor", {{1092, 614}}, 1.25f, 1367, 769},
      // 1280 / 1000 pixels a coordinate: one coordinate, and one for rounding.
      {"scale 1000", {{1, 1}}, 1000.0f, 2000, 2000},
      {"two side by side", {{1280, 1024}, {1920, 1080}}, 1.0f, 3202, 2106},
      {"beyond the ceiling", {{3840, 2160}, {3840, 2160}}, 2.0f, 8192, 8192},
      {"no output", {}, 1.0f, 8192, 8192},
      {"an output that has not said its size", {{1280, 1024}, {0, 0}}, 1.0f, 8192, 8192},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ui::FrameSize got = desktop::wayland::largestFrame(c.outputs, c.scale, ceiling);
    EXPECT_EQ(got.width, c.width);
    EXPECT_EQ(got.height, c.height);
  }
}

}  // namespace
