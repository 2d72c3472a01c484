#include "desktop/wayland/wayland_rules.h"

#include <xkbcommon/xkbcommon-keysyms.h>

#include <algorithm>
#include <cmath>

namespace desktop::wayland {

ui::Clock::time_point eventTime(std::uint32_t eventMilliseconds, ui::Clock::time_point now,
                                ui::Clock::time_point fallback) {
  using std::chrono::milliseconds;
  const auto nowMilliseconds = std::chrono::floor<milliseconds>(now.time_since_epoch()).count();
  // How long before `now` the event was stamped, modulo 2^32.
  const std::uint32_t age = static_cast<std::uint32_t>(nowMilliseconds) - eventMilliseconds;
  if (age > static_cast<std::uint32_t>(maximumEventAge.count())) return fallback;
  return ui::Clock::time_point(milliseconds(nowMilliseconds - age));
}

std::optional<KeyPress> keyFor(std::uint32_t keysym, bool shift) {
  switch (keysym) {
    case XKB_KEY_Tab:
      return KeyPress{ui::Key::Tab, shift, true};
    case XKB_KEY_ISO_Left_Tab:
      return KeyPress{ui::Key::Tab, true, true};
    case XKB_KEY_Return:
    case XKB_KEY_KP_Enter:
      return KeyPress{ui::Key::Enter, shift, false};
    case XKB_KEY_space:
      return KeyPress{ui::Key::Space, shift, false};
    case XKB_KEY_Escape:
      return KeyPress{ui::Key::Escape, shift, false};
    default:
      return std::nullopt;
  }
}

void KeyRepeat::press(ui::Clock::time_point at, RepeatInfo info) {
  next_.reset();
  if (info.rate <= 0) return;
  interval_ = std::chrono::duration_cast<ui::Clock::duration>(std::chrono::seconds(1)) / info.rate;
  next_ = at + std::chrono::milliseconds(std::max(info.delay, 0));
}

std::size_t KeyRepeat::take(ui::Clock::time_point now, std::span<ui::Clock::time_point> due) {
  if (!next_ || *next_ > now) return 0;
  // A second's worth at most: skip to the repeats of the last second.
  const ui::Clock::duration behind = now - *next_;
  if (behind > std::chrono::seconds(1)) {
    *next_ += (behind - std::chrono::seconds(1)) / interval_ * interval_;
  }
  std::size_t taken = 0;
  while (*next_ <= now && taken < due.size()) {
    due[taken++] = *next_;
    *next_ += interval_;
  }
  while (*next_ <= now) *next_ += interval_;
  return taken;
}

int bufferScale(std::span<const std::int32_t> scalesOfOutputsOn, int unplaced) {
  if (scalesOfOutputsOn.empty()) return std::max(unplaced, 1);
  return std::max(*std::ranges::max_element(scalesOfOutputsOn), 1);
}

float drawingScale(int bufferScale, std::optional<std::uint32_t> preferred120) {
  if (preferred120 && *preferred120 > 0) return static_cast<float>(*preferred120) / 120.0f;
  return static_cast<float>(std::max(bufferScale, 1));
}

int pixelsAt(int coordinates, float scale) {
  if (coordinates <= 0) return 0;
  return std::max(1, static_cast<int>(std::lround(static_cast<double>(coordinates) * scale)));
}

std::optional<std::size_t> BufferSlots::free() const {
  std::optional<std::size_t> chosen;
  for (std::size_t i = 0; i < count; ++i) {
    if (slots_[i].held) continue;
    if (!chosen || shown_ == chosen) chosen = i;
  }
  return chosen;
}

void BufferSlots::committed(std::size_t slot) {
  slots_[slot].held = true;
  slots_[slot].holdsFrame = true;
  shown_ = slot;
}

void BufferSlots::released(std::size_t slot) { slots_[slot].held = false; }

bool BufferSlots::wipeable(std::size_t slot) const {
  return slots_[slot].holdsFrame && !(slots_[slot].held && shown_ == slot);
}

namespace titlebar {

Hit hit(float x, float y, int width) {
  if (y >= static_cast<float>(height) || y < 0 || x < 0 || x >= static_cast<float>(width)) {
    return Hit::content;
  }
  return x >= static_cast<float>(width - height) ? Hit::close : Hit::bar;
}

void draw(std::span<std::uint32_t> pixels, int width, int rows, float scale, bool active) {
  if (width <= 0 || rows <= 0 || pixels.size() < static_cast<std::size_t>(width) * rows) return;
  const std::uint32_t band = active ? 0xFFDCE0E5u : 0xFFF0F2F4u;
  const std::uint32_t line = 0xFFB8BEC6u;
  const std::uint32_t cross = active ? 0xFF303840u : 0xFF8A929Au;
  for (int y = 0; y < rows; ++y) {
    const std::uint32_t colour = y == rows - 1 ? line : band;
    std::fill_n(pixels.begin() + static_cast<std::ptrdiff_t>(y) * width, width, colour);
  }
  // The cross: two diagonals of a square a third of the bar's height,
  // centred in the close button, about 1.5 coordinates thick.
  const int button = std::min(rows, width);
  const int left = width - button;
  const int arm = std::max(2, button / 6);
  const int centreX = left + button / 2;
  const int centreY = rows / 2;
  const float half = std::max(1.0f, 0.75f * scale);
  for (int y = centreY - arm; y <= centreY + arm; ++y) {
    for (int x = centreX - arm; x <= centreX + arm; ++x) {
      if (x < left || x >= width || y < 0 || y >= rows - 1) continue;
      const float dx = static_cast<float>(x - centreX);
      const float dy = static_cast<float>(y - centreY);
      if (std::abs(dx - dy) <= half || std::abs(dx + dy) <= half) {
        pixels[static_cast<std::size_t>(y) * width + x] = cross;
      }
    }
  }
}

}  // namespace titlebar

}  // namespace desktop::wayland
