#include "desktop/x11/x11_pixels.h"

#include <bit>
#include <cstring>

namespace desktop::x11 {

std::optional<PixelOrder> pixelOrderFor(const VisualFormat& visual) {
  if (!visual.trueColor || (visual.depth != 24 && visual.depth != 32) ||
      visual.bitsPerPixel != 32 || visual.greenMask != 0xFF00u) {
    return std::nullopt;
  }
  PixelOrder order;
  if (visual.redMask == 0xFF0000u && visual.blueMask == 0xFFu) {
    order.swapRedBlue = false;
  } else if (visual.redMask == 0xFFu && visual.blueMask == 0xFF0000u) {
    order.swapRedBlue = true;
  } else {
    return std::nullopt;
  }
  constexpr bool littleEndian = std::endian::native == std::endian::little;
  order.swapBytes = visual.serverLsbFirst != littleEndian;
  return order;
}

void convertPixels(PixelOrder order, const std::uint32_t* from, std::size_t count,
                   std::uint32_t* to) {
  if (order.asDrawn()) {
    if (from != to) std::memmove(to, from, count * sizeof *from);
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t p = from[i];
    if (order.swapRedBlue) p = (p & 0xFF00FF00u) | ((p >> 16) & 0xFFu) | ((p & 0xFFu) << 16);
    if (order.swapBytes) p = __builtin_bswap32(p);
    to[i] = p;
  }
}

}  // namespace desktop::x11
