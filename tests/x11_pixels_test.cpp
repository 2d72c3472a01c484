// Which X visuals the presenter draws into, and how the renderer's pixels
// reach each: RGB and BGR TrueColor of depth 24 or 32, in either byte
// order of the server.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <vector>

#include "desktop/x11/x11_pixels.h"

namespace {

using desktop::x11::convertPixels;
using desktop::x11::PixelOrder;
using desktop::x11::pixelOrderFor;
using desktop::x11::VisualFormat;

constexpr bool littleEndian = std::endian::native == std::endian::little;

VisualFormat rgb24() {
  return {.trueColor = true, .depth = 24, .bitsPerPixel = 32, .redMask = 0xFF0000,
          .greenMask = 0xFF00, .blueMask = 0xFF, .serverLsbFirst = littleEndian};
}

TEST(PixelOrder, TakesRgbAndBgrTrueColorAndRefusesTheRest) {
  struct Case {
    const char* name;
    VisualFormat visual;
    std::optional<PixelOrder> order;
  };
  const auto with = [](auto change) {
    VisualFormat v = rgb24();
    change(v);
    return v;
  };
  const Case cases[] = {
      {"RGB 24", rgb24(), PixelOrder{}},
      {"RGB 32", with([](VisualFormat& v) { v.depth = 32; }), PixelOrder{}},
      {"BGR 24", with([](VisualFormat& v) { v.redMask = 0xFF, v.blueMask = 0xFF0000; }),
       PixelOrder{.swapRedBlue = true}},
      {"BGR 32",
       with([](VisualFormat& v) { v.depth = 32, v.redMask = 0xFF, v.blueMask = 0xFF0000; }),
       PixelOrder{.swapRedBlue = true}},
      {"RGB, other byte order", with([](VisualFormat& v) { v.serverLsbFirst = !littleEndian; }),
       PixelOrder{.swapBytes = true}},
      {"BGR, other byte order",
       with([](VisualFormat& v) {
         v.redMask = 0xFF, v.blueMask = 0xFF0000, v.serverLsbFirst = !littleEndian;
       }),
       PixelOrder{.swapRedBlue = true, .swapBytes = true}},
      {"DirectColor", with([](VisualFormat& v) { v.trueColor = false; }), std::nullopt},
      {"depth 16 (565)",
       with([](VisualFormat& v) {
         v.depth = 16, v.bitsPerPixel = 16, v.redMask = 0xF800, v.greenMask = 0x7E0,
         v.blueMask = 0x1F;
       }),
       std::nullopt},
      {"depth 24 packed in 24 bits", with([](VisualFormat& v) { v.bitsPerPixel = 24; }),
       std::nullopt},
      {"depth 30 (10 bits a channel)",
       with([](VisualFormat& v) {
         v.depth = 30, v.redMask = 0x3FF00000, v.greenMask = 0xFFC00, v.blueMask = 0x3FF;
       }),
       std::nullopt},
      {"red and green swapped", with([](VisualFormat& v) { v.redMask = 0xFF00, v.greenMask = 0xFF0000; }),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pixelOrderFor(c.visual), c.order);
  }
}

// What the server reads, as bytes in memory, for one drawn pixel
// 0xAARRGGBB = 0x80112233: the visual's channel in each byte position its
// masks and byte order give.
TEST(PixelOrder, EachChannelLandsWhereTheVisualsMasksSayInTheServersByteOrder) {
  struct Case {
    const char* name;
    PixelOrder order;
    std::uint32_t asTheServerReadsIt;  // the 32-bit value in the server's byte order
    bool serverLsbFirst;
  };
  const Case cases[] = {
      {"RGB", PixelOrder{}, 0x80112233, littleEndian},
      {"BGR", PixelOrder{.swapRedBlue = true}, 0x80332211, littleEndian},
      {"RGB, other byte order", PixelOrder{.swapBytes = true}, 0x80112233, !littleEndian},
      {"BGR, other byte order", PixelOrder{.swapRedBlue = true, .swapBytes = true}, 0x80332211,
       !littleEndian},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint32_t> drawn(5, 0x80112233u);
    std::vector<std::uint32_t> sent(drawn.size());
    convertPixels(c.order, drawn.data(), drawn.size(), sent.data());
    for (const std::uint32_t pixel : sent) {
      // The bytes in memory, read in the server's byte order.
      const auto* b = reinterpret_cast<const std::uint8_t*>(&pixel);
      const std::uint32_t read =
          c.serverLsbFirst ? (b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24)
                           : (static_cast<std::uint32_t>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3]);
      EXPECT_EQ(read, c.asTheServerReadsIt);
    }
    // In place, as the shared memory is converted.
    std::vector<std::uint32_t> inPlace = drawn;
    convertPixels(c.order, inPlace.data(), inPlace.size(), inPlace.data());
    EXPECT_EQ(inPlace, sent);
  }
}

}  // namespace
