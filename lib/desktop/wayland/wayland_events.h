// What a Wayland input event means, apart from the protocol so that it is
// tested alone: when it came, which key the widget layer gets, and the
// repeat of a key held down. Plain values; any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "ui/window.h"

namespace desktop::wayland {

// When an input event came.
//
// Wayland's input events carry the compositor's time in milliseconds, 32
// bits that wrap (about every 49.7 days). The protocol leaves its base open, but
// the compositors take it from CLOCK_MONOTONIC, which is ui::Clock's clock
// (libstdc++'s steady_clock) too. An event time is therefore read as the
// latest time on our clock, at or before `now` (when the event is handled),
// whose milliseconds modulo 2^32 are the event's: the compositor stamped it
// before sending it, so that time is no later than the event reached us,
// and rounded down to the millisecond, never later than the stamp itself.
//
// A time that does not fit (older than maximumEventAge, or after `now`: a
// compositor on another clock, a virtual device that sends 0) is not
// trusted; the event is then stamped `fallback`, which the caller takes as
// X11 does without times (x11_platform.h): the end of the dispatch before
// the one that read it, or, for what woke a dispatch that waited, when it
// woke.
inline constexpr std::chrono::milliseconds maximumEventAge{10000};
[[nodiscard]] ui::Clock::time_point eventTime(std::uint32_t eventMilliseconds,
                                              ui::Clock::time_point now,
                                              ui::Clock::time_point fallback);

// A key the widget layer knows, from the keysym xkbcommon gives for a key
// press with the keyboard's state; `shift` whether Shift is held. Tab and
// ISO_Left_Tab (what Shift+Tab gives on most layouts, Shift being then
// consumed) both move the focus, the latter backwards; Return and KP_Enter
// press, as do space and Escape. Only Tab repeats while held (as on X11,
// where only its repeats are handed on); the others act once a press.
struct KeyPress {
  ui::Key key;
  bool shift;
  bool repeats;
};
[[nodiscard]] std::optional<KeyPress> keyFor(std::uint32_t keysym, bool shift);

// The compositor's key repeat (wl_keyboard.repeat_info): `rate` repeats a
// second after `delay`; a rate of 0 means no repeat.
struct RepeatInfo {
  std::int32_t rate = 25;
  std::int32_t delay = 600;  // ms
};

// The repeat of the key held down, as a timer the dispatch waits for.
class KeyRepeat {
 public:
  // A key that repeats went down at `at`: its first repeat is due a delay
  // later. Nothing with a rate of 0.
  void press(ui::Clock::time_point at, RepeatInfo info);
  // The key went up, another key went down, or the keyboard left.
  void stop() { next_.reset(); }
  // When the next repeat is due; nothing when none is.
  [[nodiscard]] std::optional<ui::Clock::time_point> next() const { return next_; }
  // The repeats due by `now`, each at the time it was due, oldest first
  // (at most a second's worth: a loop that was held up longer does not
  // get a burst of them); the timer moves past them.
  [[nodiscard]] std::size_t take(ui::Clock::time_point now, std::span<ui::Clock::time_point> due);

 private:
  std::optional<ui::Clock::time_point> next_;
  ui::Clock::duration interval_{};
};

}  // namespace desktop::wayland
