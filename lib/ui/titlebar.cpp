#include "ui/titlebar.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace ui {
namespace {

// The title of a window that does not have the focus, as desktops show it:
// the same ink, faded.
ImU32 faded(ImU32 colour) {
  const ImU32 alpha = (colour >> IM_COL32_A_SHIFT) & 0xFF;
  return (colour & ~IM_COL32_A_MASK) | ((alpha * 140 / 255) << IM_COL32_A_SHIFT);
}

}  // namespace

TitleBarPart titleBarPart(float x, float y, float width, float height) {
  if (x < 0 || y < 0 || x >= width || y >= height) return TitleBarPart::none;
  return x >= width - height ? TitleBarPart::close : TitleBarPart::bar;
}

void drawTitleBar(ImDrawList& list, const Style& style, const TitleBar& bar, float width) {
  const Theme& theme = style.theme;
  const auto height = static_cast<float>(bar.rows);
  if (width <= 0 || height <= 0) return;
  const float line = std::max(1.0f, std::round(style.scale));
  list.AddRectFilled({0, 0}, {width, height}, bar.active ? theme.titleBar : theme.titleBarInactive);
  list.AddRectFilled({0, height - line}, {width, height}, theme.buttonBorder);
  const ImU32 ink = bar.active ? theme.foreground : faded(theme.foreground);

  // The close button: a cross in the square at the right end, on a disc
  // while the pointer is over it, a darker one while it is held there.
  const float button = std::min(height, width);
  const ImVec2 centre{width - button / 2, (height - line) / 2};
  if (bar.hovered == TitleBarPart::close) {
    list.AddCircleFilled(centre, button * 0.34f,
                         bar.closePressed ? theme.buttonPressed : theme.buttonHover);
  }
  const float arm = std::round(button * 0.14f);
  const float thickness = std::max(1.0f, 1.25f * style.scale);
  list.AddLine({centre.x - arm, centre.y - arm}, {centre.x + arm, centre.y + arm}, ink, thickness);
  list.AddLine({centre.x - arm, centre.y + arm}, {centre.x + arm, centre.y - arm}, ink, thickness);

  // The title, centred on the bar as long as it clears the button; a title
  // too long for the room starts at the left and is cut at the button.
  ImFont* font = style.bold;
  if (!font || bar.title.empty()) return;
  const char* begin = bar.title.data();
  const char* end = begin + bar.title.size();
  const float textWidth = font->CalcTextSizeA(style.textSize, FLT_MAX, 0, begin, end).x;
  const float room = width - button;
  const float x = std::max(style.padding, std::min((width - textWidth) / 2,
                                                   room - style.padding - textWidth));
  const float y = (height - line - style.textSize) / 2;
  list.PushClipRect({0, 0}, {room, height}, true);
  list.AddText(font, style.textSize, {std::round(x), std::round(y)}, ink, begin, end);
  list.PopClipRect();
}

TitleBarGesture::Ask TitleBarGesture::pressed(std::uint32_t time, float x, float y) {
  const bool second = first_ && time - first_->time <= doubleClickInterval &&
                      std::abs(x - first_->x) <= doubleClickSlop &&
                      std::abs(y - first_->y) <= doubleClickSlop;
  if (second) {
    forget();
    return Ask::toggleMaximised;
  }
  first_ = held_ = Press{time, x, y};
  return Ask::nothing;
}

TitleBarGesture::Ask TitleBarGesture::moved(float x, float y) {
  if (!held_ || (std::abs(x - held_->x) <= dragThreshold && std::abs(y - held_->y) <= dragThreshold)) {
    return Ask::nothing;
  }
  forget();
  return Ask::move;
}

}  // namespace ui
