// The program's icon as the window carries it: PNG images drawn by
// draw_logo.py at 16, 32, 48, 64 and 128 pixels square, smallest first,
// compiled into the program. The bytes live for the whole process.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace resources {

extern const std::array<std::span<const std::uint8_t>, 5> WindowIconPngs;

}  // namespace resources
