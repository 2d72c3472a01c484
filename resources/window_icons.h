// The program's icon as the window carries it: PNG images drawn by
// draw_logo.py at the sizes resources/CMakeLists.txt lists for the window
// (window_icon_sizes), smallest first, compiled into the program. The bytes
// live for the whole process.
#pragma once

#include <cstdint>
#include <span>

namespace resources {

extern const std::span<const std::span<const std::uint8_t>> WindowIconPngs;

}  // namespace resources
