// Which buffer a frame may be drawn into, and which gives its memory back.
#include <gtest/gtest.h>

#include <optional>

#include "desktop/wayland/wayland_buffers.h"

namespace {

using desktop::wayland::Afterwards;
using desktop::wayland::BufferSlots;

// A buffer the compositor holds is never drawn into; the one not shown is
// taken first; none is free while both are held; a wipe spares only the
// shown buffer the compositor still reads.
TEST(WaylandBuffers, AFrameGoesOnlyIntoABufferTheCompositorReleased) {
  enum Op { commit0, commit1, release0, release1 };
  struct Case {
    const char* name;
    std::vector<Op> ops;
    std::optional<std::size_t> free;
    std::array<bool, 2> wipeable;
  };
  const Case cases[] = {
      {"new", {}, 0, {false, false}},
      {"the first shown, held", {commit0}, 1, {false, false}},
      {"both held", {commit0, commit1}, std::nullopt, {true, false}},
      {"the older released", {commit0, commit1, release0}, 0, {true, false}},
      {"the shown released first", {commit0, commit1, release1}, 1, {true, true}},
      {"both released: not the shown", {commit0, commit1, release1, release0}, 0, {true, true}},
      {"shown, released, alone", {commit0, release0}, 1, {true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BufferSlots slots;
    for (const Op op : c.ops) {
      switch (op) {
        case commit0: slots.committed(0); break;
        case commit1: slots.committed(1); break;
        case release0: slots.released(0); break;
        case release1: slots.released(1); break;
      }
    }
    EXPECT_EQ(slots.free(), c.free);
    EXPECT_EQ(slots.wipeable(0), c.wipeable[0]);
    EXPECT_EQ(slots.wipeable(1), c.wipeable[1]);
  }
}

// Once a smaller frame is shown, a buffer a larger frame took goes back,
// at once or at the compositor's release, never the one shown; one about
// the frame's size stays for the next frame.
TEST(WaylandBuffers, ABufferMuchLargerThanTheFrameShownGoesBack) {
  constexpr std::size_t mib = 1 << 20;
  constexpr std::size_t spike = 8192ull * 8192 * 4;  // 256 MiB
  constexpr std::size_t window = 456ull * 341 * 4;    // about 0.6 MiB
  struct Case {
    const char* name;
    bool otherHeld;
    std::size_t otherBytes;
    std::size_t shownBytes;
    Afterwards other;
  };
  const Case cases[] = {
      {"a spike's buffer, released", false, spike, window, Afterwards::GoesNow},
      {"a spike's buffer, still held", true, spike, window, Afterwards::GoesAtRelease},
      {"the same size", false, window, window, Afterwards::Stays},
      {"a little larger", true, window * 3 / 2, window, Afterwards::Stays},
      // Less than half needed, but under 1 MiB would go: not worth a new one.
      {"twice as large, small", false, 2 * window + 8, window, Afterwards::Stays},
      {"twice as large, 1 MiB would go", false, 2 * mib + 8, mib, Afterwards::GoesNow},
      {"none made", false, 0, window, Afterwards::Stays},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BufferSlots slots;
    slots.committed(0);  // the larger frame, shown before
    if (!c.otherHeld) slots.released(0);
    slots.committed(1);  // the frame shown now
    EXPECT_EQ(desktop::wayland::afterShown(slots, 0, c.otherBytes, c.shownBytes), c.other);
    EXPECT_EQ(desktop::wayland::afterShown(slots, 1, c.shownBytes, c.shownBytes),
              Afterwards::Stays);
    // The shown buffer stays even where it is the larger one.
    EXPECT_EQ(desktop::wayland::afterShown(slots, 1, spike, window), Afterwards::Stays);
  }
}

}  // namespace
