// A title bar the window draws above its content where the window system
// draws none (a Wayland compositor that leaves decorations to the client:
// GNOME's mutter, weston): the window's title, centred, and a close button
// at its right end, in the colours of the style's theme, brighter while the
// window has the keyboard focus.
//
// The platform feeds it the pointer (titleBarPart, TitleBarGesture: what a
// press, a drag or a double click asks for, which it carries out with its
// window system) and says how it looks (TitleBar); this draws it. Main
// thread only, as all drawing is.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "ui/style.h"

namespace ui {

// The bar's height, in window coordinates; the close button is a square of
// it.
inline constexpr int titleBarHeight = 28;

// The parts of a bar; `none` is outside it.
enum class TitleBarPart { none, bar, close };

// How the bar looks now. The title is borrowed for the call.
struct TitleBar {
  std::string_view title;
  int rows = 0;                                // its height, in pixels
  bool active = false;                         // the window has the keyboard focus
  TitleBarPart hovered = TitleBarPart::none;   // where the pointer is
  bool closePressed = false;                   // the button went down on close and is held
};

// What (x, y) is on, for a bar `width` x `height` with its top left at
// (0, 0), in any one unit: the close button is the square of the bar's
// height at its right end.
[[nodiscard]] TitleBarPart titleBarPart(float x, float y, float width, float height);

// Draws `bar` into `list`, `width` pixels wide from (0, 0), with the
// style's fonts and theme: the band, a line under it, the title in bold
// (clipped where it would reach the close button) and the close button's
// cross, on a disc while the pointer is over it. The font atlas's texture
// must be the list's current one.
void drawTitleBar(ImDrawList& list, const Style& style, const TitleBar& bar, float width);

// What the left button on the bar (away from its close button) asks for,
// as desktops' title bars have it: a double click (the second press within
// `doubleClickInterval` of the first, by the compositor's milliseconds,
// which wrap, and within `doubleClickSlop` of it on either axis) maximises
// the window or puts it back; a press that is then dragged further than
// `dragThreshold` on either axis moves it, so that the compositor's move,
// which takes the pointer, never comes between the two presses of a double
// click. A press that completes a double click starts no move and no new
// double click; a drag is no click.
class TitleBarGesture {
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

}  // namespace ui
