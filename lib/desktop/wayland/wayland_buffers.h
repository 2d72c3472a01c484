// Which of the presenter's wl_shm buffers a frame may be drawn into, and
// which give their memory back, apart from the protocol so that it is
// tested alone. Plain values; main thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>

namespace desktop::wayland {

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

// What becomes of the buffer in `slot`, of `heldBytes`, once the frame
// shown (of `shownBytes`) has been handled: one that holds much more than
// that frame needs (worthGivingBack, platform.h: a larger frame's, before
// the scale or the size fell) goes, at once where the compositor has
// released it, else when it does, whether or not a frame is due; the rest
// stay for the frames to come.
enum class Afterwards { Stays, GoesNow, GoesAtRelease };
[[nodiscard]] Afterwards afterShown(const BufferSlots& slots, std::size_t slot,
                                    std::size_t heldBytes, std::size_t shownBytes);

}  // namespace desktop::wayland
