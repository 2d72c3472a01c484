// A title bar the window draws above its content where the window system
// draws none (a Wayland compositor that leaves decorations to the client:
// GNOME's mutter, weston): the window's title, centred, and a close button
// at its right end, in the colours of the style's theme, brighter while the
// window has the keyboard focus.
//
// The platform decides what a pointer does on it (titleBarPart tells it
// where the pointer is) and says how it looks (TitleBar); this draws it.
// Main thread only, as all drawing is.
#pragma once

#include <imgui.h>

#include <string_view>

#include "ui/style.h"

namespace ui {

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

}  // namespace ui
