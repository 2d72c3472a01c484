// The scale a Wayland window is drawn at among the outputs it is on, and
// its sizes at that scale, apart from the protocol so that they are tested
// alone. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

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

}  // namespace desktop::wayland
