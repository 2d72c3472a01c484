// The scale a Wayland window is drawn at among the outputs it is on, and
// its sizes at that scale, apart from the protocol so that they are tested
// alone. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "ui/renderer.h"

namespace desktop::wayland {

// The buffer scale of a surface: the largest integer scale of the outputs
// it is on, so that it is sharp on each; `unplaced` (the largest of all
// outputs, the guess before the compositor has said where the surface is)
// while it is on none. Never below 1.
[[nodiscard]] int bufferScale(std::span<const std::int32_t> scalesOfOutputsOn, int unplaced);

// The scale a window is drawn at: the compositor's preferred fractional
// scale (wp_fractional_scale_v1, in 120ths) where it has said one, else the
// integer buffer scale.
[[nodiscard]] float drawingScale(int bufferScale, std::optional<std::uint32_t> preferred120);

// The pixels of `coordinates` at `scale`, rounded half away from zero as
// the fractional-scale protocol asks; at least 1 for a positive size.
[[nodiscard]] int pixelsAt(int coordinates, float scale);

// An output's size in coordinates as the compositor reports it
// (xdg-output's logical size, rounded to whole coordinates); 0 until it
// has.
struct LogicalSize {
  int width = 0;
  int height = 0;
};

// The largest frame worth drawing at `scale`: no window shows more of
// itself than all the outputs side by side and one above another would,
// each a coordinate larger for the compositor's rounding. Never beyond
// `ceiling`, which is the answer too while an output has not said its size.
[[nodiscard]] ui::FrameSize largestFrame(std::span<const LogicalSize> outputs, float scale,
                                         ui::FrameSize ceiling);

}  // namespace desktop::wayland
