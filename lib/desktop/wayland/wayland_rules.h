// What the Wayland platform decides without a compositor, apart from the
// protocol so that it is tested alone: when an input event came, which
// keys the widget layer gets and which of them repeat, the scale a window
// is drawn at among the outputs it is on, and which of the presenter's
// buffers a frame may be drawn into. Plain values; any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "ui/window.h"

namespace desktop::wayland {

// --- When an input event came -------------------------------------------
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

// --- Keys ------------------------------------------------------------------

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

// --- Scale -------------------------------------------------------------------

// The buffer scale of a surface: the largest integer scale of the outputs
// it is on, so that it is sharp on each; `unplaced` (the largest of all
// outputs, the guess before the compositor has said where the surface is)
// while it is on none. Never below 1.
[[nodiscard]] int bufferScale(std::span<const std::int32_t> scalesOfOutputsOn, int unplaced);

// The scale a window is drawn at: the compositor's preferred fractional
// scale (wp_fractional_scale_v1, in 120ths) where it has said one, else the
// integer buffer scale.
[[nodiscard]] float drawingScale(int bufferScale, std::optional<std::uint32_t> preferred120);

// The pixels of `coordinates` at `scale`, rounded half away from zero as
// the fractional-scale protocol asks; at least 1 for a positive size.
[[nodiscard]] int pixelsAt(int coordinates, float scale);

// --- Which buffer a frame goes into ---------------------------------------
//
// A buffer handed to the compositor (committed) is its to read until it
// sends wl_buffer.release: nothing may be drawn into it before then. The
// one committed last is what the window shows; the compositor may read it
// again whenever it draws the screen.
class BufferSlots {
 public:
  static constexpr std::size_t count = 2;

  // A slot a frame may be drawn into: one the compositor does not hold,
  // the one not shown first (so that what is shown stays to compare the new
  // frame with); nothing when both are held.
  [[nodiscard]] std::optional<std::size_t> free() const;
  // The frame in `slot` was committed: held by the compositor and shown.
  void committed(std::size_t slot);
  // The compositor let go of `slot`.
  void released(std::size_t slot);
  // `slot` was made again or zeroed: it holds no frame.
  void emptied(std::size_t slot) { slots_[slot].holdsFrame = false; }

  [[nodiscard]] bool held(std::size_t slot) const { return slots_[slot].held; }
  [[nodiscard]] bool holdsFrame(std::size_t slot) const { return slots_[slot].holdsFrame; }
  // The slot committed last, if any.
  [[nodiscard]] std::optional<std::size_t> shown() const { return shown_; }
  // Whether a wipe zeroes `slot` now: it holds a frame and it is not the
  // shown frame the compositor may still read to draw the screen (which
  // holds the frame just put, not one that has gone).
  [[nodiscard]] bool wipeable(std::size_t slot) const;

 private:
  struct Slot {
    bool held = false;
    bool holdsFrame = false;
  };
  std::array<Slot, count> slots_{};
  std::optional<std::size_t> shown_;
};

// --- Our own title bar ------------------------------------------------------
//
// Where the compositor draws no title bar (weston, mutter: no xdg-decoration,
// or it asks for client-side ones), the window draws one of its own above
// its content (ui/titlebar.h draws it): dragging it moves the window, a
// double click on it maximises the window or puts it back, its close
// button at the right end closes it.
namespace titlebar {

// Its height, in coordinates; the close button is a square of it.
inline constexpr int height = 28;

// What the left button on the bar (away from its close button) asks for,
// as desktops' title bars have it: a double click (the second press within
// `doubleClickInterval` of the first, by the compositor's milliseconds,
// which wrap, and within `doubleClickSlop` of it on either axis) maximises
// the window or puts it back; a press that is then dragged further than
// `dragThreshold` on either axis moves it, so that the compositor's move,
// which takes the pointer, never comes between the two presses of a double
// click. A press that completes a double click starts no move and no new
// double click; a drag is no click.
class Gesture {
 public:
  static constexpr std::uint32_t doubleClickInterval = 400;  // ms
  static constexpr float doubleClickSlop = 4;                // coordinates
  static constexpr float dragThreshold = 8;

  enum class Ask { nothing, move, toggleMaximised };

  // The button went down at `time`, (`x`, `y`).
  Ask pressed(std::uint32_t time, float x, float y);
  // The pointer moved to (`x`, `y`), on the bar or off it.
  Ask moved(float x, float y);
  void released() { held_.reset(); }
  // The pointer left the window, or pressed another button: the next
  // press is a first.
  void forget() {
    held_.reset();
    first_.reset();
  }

 private:
  struct Press {
    std::uint32_t time;
    float x, y;
  };
  std::optional<Press> first_;  // of which a second press makes a double click
  std::optional<Press> held_;   // the button is down there, no move asked yet
};

}  // namespace titlebar

}  // namespace desktop::wayland
