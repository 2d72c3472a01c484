#include "desktop/wayland/wayland_events.h"

#include <xkbcommon/xkbcommon-keysyms.h>

#include <algorithm>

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

}  // namespace desktop::wayland
