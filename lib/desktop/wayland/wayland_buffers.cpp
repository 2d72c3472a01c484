#include "desktop/wayland/wayland_buffers.h"

#include "desktop/platform.h"

namespace desktop::wayland {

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

Afterwards afterShown(const BufferSlots& slots, std::size_t slot, std::size_t heldBytes,
                      std::size_t shownBytes) {
  if (slots.shown() == slot || !worthGivingBack(heldBytes, shownBytes)) return Afterwards::Stays;
  return slots.held(slot) ? Afterwards::GoesAtRelease : Afterwards::GoesNow;
}

}  // namespace desktop::wayland
