// The window's own title bar: where a point of it is, and how the stage
// draws it above the frame, in the theme, without touching the content.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "desktop/null/null_present.h"
#include "desktop/stage.h"
#include "ui/titlebar.h"
#include "ui/window.h"

namespace {

using ui::TitleBarPart;

TEST(TitleBar, WhatAPointOfTheBarIsOn) {
  struct Case {
    const char* name;
    float x, y, width;
    TitleBarPart expected;
  };
  constexpr float h = 28;
  const Case cases[] = {
      {"the bar's left end", 0, 0, 400, TitleBarPart::bar},
      {"just left of the button", 400 - h - 0.5f, 10, 400, TitleBarPart::bar},
      {"the button's left edge", 400 - h, 10, 400, TitleBarPart::close},
      {"the button's bottom right", 399.5f, h - 0.5f, 400, TitleBarPart::close},
      {"just below the bar", 399, h, 400, TitleBarPart::none},
      {"right of the bar", 400, 10, 400, TitleBarPart::none},
      {"left of the bar", -0.5f, 10, 400, TitleBarPart::none},
      {"a bar narrower than the button", 5, 5, 20, TitleBarPart::close},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ui::titleBarPart(c.x, c.y, c.width, h), c.expected);
  }
}

// An ImGui colour (IM_COL32) as the renderer's 0xAARRGGBB.
std::uint32_t pixelOf(ImU32 colour) {
  const std::uint32_t r = (colour >> IM_COL32_R_SHIFT) & 0xFF;
  const std::uint32_t g = (colour >> IM_COL32_G_SHIFT) & 0xFF;
  const std::uint32_t b = (colour >> IM_COL32_B_SHIFT) & 0xFF;
  return 0xFF000000u | r << 16 | g << 8 | b;
}

// The bar's rows come first, in the theme's colours for the focus; the
// frame below them is the frame drawn without a bar, pixel for pixel; the
// title is centred and a title too long for the bar stops before the
// close button, which shows a disc only while the pointer is over it.
TEST(TitleBar, IsDrawnAboveTheSameFrameInTheTheme) {
  struct Case {
    const char* name;
    float scale;
    ui::Variant variant;
    bool active;
    TitleBarPart hovered;
    std::string title;
  };
  const std::string longTitle(200, 'W');
  const Case cases[] = {
      {"light, focused", 1, ui::Variant::Light, true, TitleBarPart::none, "Window"},
      {"light, not focused", 1, ui::Variant::Light, false, TitleBarPart::bar, "Window"},
      {"dark, focused, over the close button", 1, ui::Variant::Dark, true, TitleBarPart::close,
       "Window"},
      {"2x, a title too long for the bar", 2, ui::Variant::Dark, true, TitleBarPart::none,
       longTitle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desktop::Stage stage(c.scale, c.variant);
    ui::Window window("content");
    const ui::Size size{300 * c.scale, 200 * c.scale};
    desktop::null::NullPresenter display;
    ASSERT_TRUE(stage.frame(window, size, ui::Clock::now(), display));
    const std::vector<std::uint32_t> without(display.pixels().begin(), display.pixels().end());
    const int width = display.lastSize().width;
    const int height = display.lastSize().height;
    const int rows = static_cast<int>(28 * c.scale);
    // The frame before had no bar and the next has one: it is drawn anew.
    const ui::TitleBar bar{.title = c.title, .rows = rows, .active = c.active, .hovered = c.hovered};
    ASSERT_TRUE(stage.frame(window, size, ui::Clock::now(), display, bar));

    ASSERT_EQ(display.lastSize().width, width);
    ASSERT_EQ(display.lastSize().height, height + rows);
    EXPECT_TRUE(std::equal(without.begin(), without.end(),
                           display.pixels().begin() + static_cast<std::ptrdiff_t>(rows) * width))
        << "the frame below the bar";

    const ui::Theme& theme = stage.style().theme;
    const std::uint32_t band = pixelOf(c.active ? theme.titleBar : theme.titleBarInactive);
    EXPECT_EQ(display.at(1, 1), band);
    EXPECT_EQ(display.at(1, rows - 1), pixelOf(theme.buttonBorder)) << "the line under the bar";
    const int above = rows - static_cast<int>(c.scale);  // the rows above the line
    int inkLeft = width;
    int inkRight = -1;
    const int button = width - rows;
    for (int y = 0; y < above; ++y) {
      for (int x = 0; x < button; ++x) {
        if (display.at(x, y) == band) continue;
        inkLeft = std::min(inkLeft, x);
        inkRight = std::max(inkRight, x);
      }
    }
    ASSERT_GE(inkRight, 0) << "the title";
    if (c.title == longTitle) {
      for (int y = 0; y < above; ++y) {
        for (int x = button; x < button + rows / 4; ++x) {
          ASSERT_EQ(display.at(x, y), band) << "the title stops before the close button: " << x
                                           << "," << y;
        }
      }
      EXPECT_LE(inkLeft, static_cast<int>(16 * c.scale)) << "and starts at the left";
    } else {
      EXPECT_NEAR((inkLeft + inkRight) / 2.0, width / 2.0, 2 * c.scale) << "centred";
    }
    const int centreX = button + rows / 2;
    const int centreY = (rows - 1) / 2;
    EXPECT_NE(display.at(centreX, centreY), band) << "the cross";
    const std::uint32_t offCross = display.at(centreX, centreY - static_cast<int>(7 * c.scale));
    EXPECT_EQ(offCross, c.hovered == TitleBarPart::close ? pixelOf(theme.buttonHover) : band)
        << "the disc";
  }
}

// A frame that draws what the one on screen shows is put again, not drawn;
// a change of the bar alone (the pointer over its close button, the focus)
// is a frame of its own.
TEST(TitleBar, AChangeOfTheBarAloneIsDrawn) {
  desktop::Stage stage(1, ui::Variant::Light);
  ui::Window window("content");
  const ui::Size size{300, 200};
  const ui::TitleBar bar{.title = "Window", .rows = 28, .active = true};
  ui::TitleBar hovered = bar;
  hovered.hovered = TitleBarPart::close;
  ui::TitleBar inactive = bar;
  inactive.active = false;
  struct Step {
    const char* name;
    const ui::TitleBar* bar;
    bool drawn;
  };
  const Step steps[] = {
      {"the first", &bar, true},          {"the same", &bar, false},
      {"over the close button", &hovered, true}, {"the same again", &hovered, false},
      {"the focus gone", &inactive, true},  {"without the bar", nullptr, true},
  };
  desktop::null::NullPresenter display;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const int before = display.counts().presented;
    const std::optional<ui::TitleBar> shown =
        step.bar ? std::optional<ui::TitleBar>(*step.bar) : std::nullopt;
    ASSERT_TRUE(stage.frame(window, size, ui::Clock::now(), display, shown));
    EXPECT_EQ(display.counts().presented - before, step.drawn ? 1 : 0);
  }
}

// The left button on our own title bar: two presses close in time and
// place are a double click (the compositor's milliseconds wrap); a press
// dragged beyond the threshold is a move, asked for once; a drag is no
// click.
TEST(TitleBarGesture, TellsADoubleClickFromTwoClicksAndADrag) {
  using Gesture = ui::TitleBarGesture;
  using Ask = Gesture::Ask;
  enum class Did { press, move, release, forget };
  struct Step {
    Did did;
    float x, y;
    std::uint32_t time;  // of a press
    Ask expected;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const auto press = [](std::uint32_t time, float x, float y, Ask expected) {
    return Step{Did::press, x, y, time, expected};
  };
  const auto move = [](float x, float y, Ask expected) {
    return Step{Did::move, x, y, 0, expected};
  };
  const Step release{Did::release, 0, 0, 0, Ask::nothing};
  const Step forget{Did::forget, 0, 0, 0, Ask::nothing};
  const Case cases[] = {
      {"quick, in place",
       {press(1000, 50, 10, Ask::nothing), release, press(1300, 51, 11, Ask::toggleMaximised)}},
      {"at the interval's end",
       {press(1000, 50, 10, Ask::nothing), release, press(1400, 50, 10, Ask::toggleMaximised)}},
      {"too slow", {press(1000, 50, 10, Ask::nothing), release, press(1401, 50, 10, Ask::nothing)}},
      {"too far", {press(1000, 50, 10, Ask::nothing), release, press(1100, 55, 10, Ask::nothing)}},
      {"a third press is a first",
       {press(1000, 50, 10, Ask::nothing), release, press(1100, 50, 10, Ask::toggleMaximised),
        release, press(1200, 50, 10, Ask::nothing), release,
        press(1300, 50, 10, Ask::toggleMaximised)}},
      {"across the clock's wrap",
       {press(0xFFFFFF00u, 50, 10, Ask::nothing), release,
        press(0x40, 50, 10, Ask::toggleMaximised)}},
      {"an earlier time",
       {press(1000, 50, 10, Ask::nothing), release, press(900, 50, 10, Ask::nothing)}},
      {"the pointer left between the presses",
       {press(1000, 50, 10, Ask::nothing), release, forget, press(1100, 50, 10, Ask::nothing)}},
      {"a drag within the threshold is still a click",
       {press(1000, 50, 10, Ask::nothing), move(58, 2, Ask::nothing), release,
        press(1100, 50, 10, Ask::toggleMaximised)}},
      {"a drag beyond it moves, once",
       {press(1000, 50, 10, Ask::nothing), move(50, 19, Ask::move), move(80, 40, Ask::nothing),
        release, press(1100, 50, 10, Ask::nothing)}},
      {"a drag after the release moves nothing",
       {press(1000, 50, 10, Ask::nothing), release, move(120, 60, Ask::nothing)}},
      {"the second press of a double click moves nothing",
       {press(1000, 50, 10, Ask::nothing), release, press(1100, 50, 10, Ask::toggleMaximised),
        move(120, 60, Ask::nothing)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gesture gesture;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& step = c.steps[i];
      switch (step.did) {
        case Did::press:
          EXPECT_EQ(gesture.pressed(step.time, step.x, step.y), step.expected);
          break;
        case Did::move:
          EXPECT_EQ(gesture.moved(step.x, step.y), step.expected);
          break;
        case Did::release:
          gesture.released();
          break;
        case Did::forget:
          gesture.forget();
          break;
      }
    }
  }
}

}  // namespace
