// The seat's keyboard and pointer for our one surface: keys through
// xkbcommon from the compositor's keymap (its text mapped, and compiled
// at the first key, off the way to the first frame), with the compositor's
// key repeat
// kept as a timer that the window's dispatch waits for; the pointer's
// motion and left button in pixels (surface coordinates times the drawing
// scale); the cursor from the cursor theme (XCURSOR_THEME, XCURSOR_SIZE, or
// libwayland-cursor's own when no theme is installed), at the buffer scale,
// so that the pointer is never invisible over the window.
//
// Times (platform.h: Events): each key and button is stamped by
// eventTime() (wayland_events.h) from the compositor's own time, with the
// end of the dispatch before the one that handles it as the fallback; a
// repeat is stamped with the time it was due.
//
// The serial of the latest input event and the keyboard focus go to the
// Connection, where a clipboard reads them (wayland_connection.h).
//
// Main thread only; used within the window's dispatch.
#pragma once

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "desktop/platform.h"
#include "desktop/wayland/wayland_connection.h"
#include "desktop/wayland/wayland_events.h"
#include "desktop/wayland/wayland_keymap.h"

struct wl_cursor_theme;

namespace desktop::wayland {

class Input {
 public:
  // The pointer and our own title bar, at `x`, `y` in the surface's
  // coordinates: moved over it, from it into the content, or anywhere while
  // the left button that went down on it is held (the bar has the pointer
  // until the release, which goes to it too); gone off the surface; the
  // left button pressed on it or released, the right one pressed on it (the
  // window menu); with the event's serial and time (the compositor's
  // milliseconds; 0 for `moved` and `gone`).
  struct TopEvent {
    enum class Kind { moved, gone, pressed, released, menu };
    Kind kind;
    float x = 0;
    float y = 0;
    std::uint32_t serial = 0;
    std::uint32_t time = 0;
  };
  using OnTop = std::function<void(const TopEvent&)>;

  // Input for `surface`, whose events go to `events`; `perCoordinate` gives
  // the drawing scale now, `top` the height of our own title bar above the
  // content (0 without), whose pointer events go to `onTop`; `focusChanged`
  // is called with the focus when the keyboard comes or goes (also from the
  // destructor). Takes the seat's keyboard
  // and pointer as its capabilities say.
  Input(std::shared_ptr<Connection> connection, wl_surface* surface, Events& events,
        std::function<float()> perCoordinate, std::function<int()> top, OnTop onTop,
        std::function<void(bool focused)> focusChanged);
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input();

  // The seat's capabilities changed: takes or lets go of its keyboard and
  // pointer.
  void followSeat();
  // The buffer scale changed: the cursor is loaded again at it.
  void setCursorScale(int scale);

  // When the next key repeat is due, for the dispatch's wait.
  [[nodiscard]] std::optional<ui::Clock::time_point> nextRepeat() const { return repeat_.next(); }
  // Hands on the repeats due by `now`.
  void repeatDue(ui::Clock::time_point now);
  // A dispatch ended, or a wait of one woke, at `now`: the fallback time of
  // events handled later.
  void dispatchEnded(ui::Clock::time_point now) { lastDispatchEnd_ = now; }

  [[nodiscard]] bool keyboardFocused() const { return focused_; }

  struct Listeners;  // libwayland's entry points

 private:
  [[nodiscard]] ui::Clock::time_point stamp(std::uint32_t eventTime) const;
  void setCursor();
  void dropKeyboard();
  // Compiles the keymap kept since the compositor sent it, if any: it
  // replaces the one before when it compiles. Whether there is a keymap.
  bool keymapReady();
  // The compositor's latest modifiers into the compiled keymap's state.
  void applyModifiers();
  void dropPointer();

  std::shared_ptr<Connection> connection_;
  wl_surface* const surface_;
  Events& events_;
  std::function<float()> perCoordinate_;
  std::function<int()> top_;
  OnTop onTop_;
  std::function<void(bool focused)> focusChanged_;

  wl_keyboard* keyboard_ = nullptr;
  xkb_context* xkb_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
  xkb_state* state_ = nullptr;
  std::optional<KeymapText> pendingKeymap_;  // the keymap sent and not yet compiled
  // The latest modifiers event: depressed, latched, locked, group.
  std::array<std::uint32_t, 4> modifiers_{};
  RepeatInfo repeatInfo_;
  KeyRepeat repeat_;
  std::uint32_t repeatingKey_ = 0;  // the evdev code of the key that repeats
  bool repeatingShift_ = false;
  bool focused_ = false;

  wl_pointer* pointer_ = nullptr;
  bool pointerInside_ = false;
  bool onBar_ = false;   // the pointer was over our own title bar at its last motion
  bool barHeld_ = false;  // the left button went down on the bar and is held
  std::uint32_t pointerSerial_ = 0;  // of the latest enter, for set_cursor
  float pointerX_ = 0;               // surface coordinates
  float pointerY_ = 0;
  wl_surface* cursorSurface_ = nullptr;
  wl_cursor_theme* cursorTheme_ = nullptr;
  int cursorScale_ = 1;

  ui::Clock::time_point lastDispatchEnd_ = ui::Clock::now();
};

}  // namespace desktop::wayland
