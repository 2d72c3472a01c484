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

ui::FrameSize largestFrame(std::span<const LogicalSize> outputs, float scale,
                           ui::FrameSize ceiling) {
  if (outputs.empty()) return ceiling;
  long long width = 0;
  long long height = 0;
  for (const LogicalSize& output : outputs) {
    if (output.width <= 0 || output.height <= 0) return ceiling;
    width += output.width + 1;
    height += output.height + 1;
  }
  const auto at = [scale](long long coordinates, int most) {
    const double pixels = std::ceil(static_cast<double>(coordinates) * scale);
    return static_cast<int>(std::clamp(pixels, 1.0, static_cast<double>(most)));
  };
  return {at(width, ceiling.width), at(height, ceiling.height)};
}

}  // namespace desktop::wayland
