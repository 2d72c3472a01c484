// What the Wayland platform decides without a compositor: when an input
// event came, the keys it hands on and their repeat, the scale among the
// outputs, and which buffer a frame may be drawn into.
#include <gtest/gtest.h>

#include <xkbcommon/xkbcommon-keysyms.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "desktop/wayland/wayland_rules.h"

namespace {

using namespace std::chrono_literals;
using desktop::wayland::BufferSlots;
using desktop::wayland::KeyRepeat;
using ui::Clock;

// A time on the clock, from its milliseconds (and more).
Clock::time_point at(std::int64_t milliseconds, std::int64_t microseconds = 0) {
  return Clock::time_point(std::chrono::milliseconds(milliseconds) +
                           std::chrono::microseconds(microseconds));
}

// The event's own time where it fits: the latest time at or before the
// handling whose milliseconds match (so never after the stamp, nor after
// `now`), across the 32-bit wrap; the fallback where it does not.
TEST(WaylandEventTime, IsTheCompositorsStampWhereItFitsOurClock) {
  struct Case {
    const char* name;
    Clock::time_point now;
    std::uint32_t event;
    Clock::time_point expected;
  };
  const Clock::time_point fallback = at(3'000'000 - 7);
  const std::int64_t wrap = std::int64_t{1} << 32;
  const Case cases[] = {
      {"handled 5 ms after", at(3'000'000, 900), 3'000'000 - 5, at(3'000'000 - 5)},
      {"handled within its millisecond", at(3'000'000, 999), 3'000'000, at(3'000'000)},
      {"the oldest that fits", at(3'000'000), 3'000'000 - 10'000, at(3'000'000 - 10'000)},
      {"older than that", at(3'000'000), 3'000'000 - 10'001, fallback},
      {"after now: another clock", at(3'000'000), 3'000'000 + 1, fallback},
      {"a device that sends 0", at(3'000'000), 0, fallback},
      {"stamped before the wrap, handled after", at(wrap + 3), 0xFFFF'FFFEu, at(wrap - 2)},
      {"handled in the second epoch", at(wrap + 50'000), 45'000, at(wrap + 45'000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Clock::time_point got = desktop::wayland::eventTime(c.event, c.now, fallback);
    EXPECT_EQ(got, c.expected);
    EXPECT_LE(got, c.now);
  }
}

TEST(WaylandKeys, TheWidgetLayersKeysFromKeysyms) {
  struct Case {
    const char* name;
    std::uint32_t keysym;
    bool shift;
    std::optional<desktop::wayland::KeyPress> expected;
  };
  const Case cases[] = {
      {"Tab", XKB_KEY_Tab, false, {{ui::Key::Tab, false, true}}},
      {"Shift+Tab as Tab", XKB_KEY_Tab, true, {{ui::Key::Tab, true, true}}},
      // Shift+Tab on most layouts, with Shift consumed: still backwards.
      {"ISO_Left_Tab", XKB_KEY_ISO_Left_Tab, false, {{ui::Key::Tab, true, true}}},
      {"Return", XKB_KEY_Return, false, {{ui::Key::Enter, false, false}}},
      {"KP_Enter", XKB_KEY_KP_Enter, false, {{ui::Key::Enter, false, false}}},
      {"space", XKB_KEY_space, false, {{ui::Key::Space, false, false}}},
      {"Escape with Shift", XKB_KEY_Escape, true, {{ui::Key::Escape, true, false}}},
      {"a letter", XKB_KEY_a, false, std::nullopt},
      {"KP_Tab is no Tab", XKB_KEY_KP_Tab, false, std::nullopt},
      {"Shift alone", XKB_KEY_Shift_L, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = desktop::wayland::keyFor(c.keysym, c.shift);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (!got) continue;
    EXPECT_EQ(got->key, c.expected->key);
    EXPECT_EQ(got->shift, c.expected->shift);
    EXPECT_EQ(got->repeats, c.expected->repeats);
  }
}

// The compositor's repeat: the first after the delay, then one every
// 1/rate s, each at the time it was due; none at rate 0 or once stopped;
// a loop held up for long gets a second's worth, not a burst.
TEST(WaylandKeys, RepeatFollowsTheCompositorsRateAndDelay) {
  struct Case {
    const char* name;
    desktop::wayland::RepeatInfo info;
    Clock::duration looked;  // after the press
    bool stopped;
    std::vector<Clock::duration> due;  // after the press
  };
  const Case cases[] = {
      {"before the delay", {25, 600}, 599ms, false, {}},
      {"at the delay", {25, 600}, 600ms, false, {600ms}},
      {"three at 25/s", {25, 600}, 680ms, false, {600ms, 640ms, 680ms}},
      {"rate 0: none", {0, 600}, 5s, false, {}},
      {"stopped", {25, 600}, 700ms, true, {}},
      {"no delay", {10, 0}, 250ms, false, {0ms, 100ms, 200ms}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyRepeat repeat;
    const Clock::time_point pressed = at(1'000'000);
    repeat.press(pressed, c.info);
    if (c.stopped) repeat.stop();
    std::array<Clock::time_point, 64> due{};
    const std::size_t count = repeat.take(pressed + c.looked, due);
    ASSERT_EQ(count, c.due.size());
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(due[i], pressed + c.due[i]);
    if (!c.stopped && c.info.rate > 0) {
      ASSERT_TRUE(repeat.next());
      EXPECT_GT(*repeat.next(), pressed + c.looked);
    } else {
      EXPECT_FALSE(repeat.next());
    }
  }

  KeyRepeat held;
  const Clock::time_point pressed = at(1'000'000);
  held.press(pressed, {25, 600});
  std::array<Clock::time_point, 64> due{};
  const std::size_t count = held.take(pressed + 600ms + 10s, due);
  EXPECT_LE(count, 26u);
  EXPECT_GE(count, 25u);
  EXPECT_GE(due[0], pressed + 600ms + 9s);
}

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

// A buffer the compositor holds is never drawn into; the one not shown is
// taken first; none is free while both are held; a wipe spares only the
// shown buffer the compositor still reads.
TEST(WaylandBuffers, AFrameGoesOnlyIntoABufferTheCompositorReleased) {
  enum Op { commit0, commit1, release0, release1 };
  struct Case {
    const char* name;
    std::vector<Op> ops;
    std::optional<std::size_t> free;
    std::array<bool, 2> wipeable;
  };
  const Case cases[] = {
      {"new", {}, 0, {false, false}},
      {"the first shown, held", {commit0}, 1, {false, false}},
      {"both held", {commit0, commit1}, std::nullopt, {true, false}},
      {"the older released", {commit0, commit1, release0}, 0, {true, false}},
      {"the shown released first", {commit0, commit1, release1}, 1, {true, true}},
      {"both released: not the shown", {commit0, commit1, release1, release0}, 0, {true, true}},
      {"shown, released, alone", {commit0, release0}, 1, {true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BufferSlots slots;
    for (const Op op : c.ops) {
      switch (op) {
        case commit0: slots.committed(0); break;
        case commit1: slots.committed(1); break;
        case release0: slots.released(0); break;
        case release1: slots.released(1); break;
      }
    }
    EXPECT_EQ(slots.free(), c.free);
    EXPECT_EQ(slots.wipeable(0), c.wipeable[0]);
    EXPECT_EQ(slots.wipeable(1), c.wipeable[1]);
  }
}

// The left button on our own title bar: two presses close in time and
// place are a double click (the compositor's milliseconds wrap); a press
// dragged beyond the threshold is a move, asked for once; a drag is no
// click.
TEST(WaylandTitleBar, TellsADoubleClickFromTwoClicksAndADrag) {
  using Gesture = desktop::wayland::titlebar::Gesture;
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
