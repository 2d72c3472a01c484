// Which buffer a frame may be drawn into.
#include <gtest/gtest.h>

#include <optional>

#include "desktop/wayland/wayland_buffers.h"

namespace {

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

}  // namespace
