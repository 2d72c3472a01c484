// When a Wayland input event came, the keys it hands on and their repeat.
#include <gtest/gtest.h>

#include <xkbcommon/xkbcommon-keysyms.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "desktop/wayland/wayland_events.h"

namespace {

using namespace std::chrono_literals;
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

}  // namespace
