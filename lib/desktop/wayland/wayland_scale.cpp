#include "desktop/wayland/wayland_scale.h"

#include <algorithm>
#include <cmath>

namespace desktop::wayland {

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

}  // namespace desktop::wayland
