// How the CPU renderer's pixels (0xAARRGGBB in native byte order) become
// the pixels of an X visual, apart from X itself, so that the choice and
// the conversion can be tested without a display.
//
// A visual is taken when it is TrueColor of depth 24 or 32, 32 bits a
// pixel, with 8 bits a channel in the low three bytes: red in the third
// byte and blue in the first (RGB, as the renderer draws), or the other way
// round (BGR). The server's image byte order may differ from ours.
//
// Pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace desktop::x11 {

// What a frame's pixels need on their way to the server.
struct PixelOrder {
  bool swapRedBlue = false;  // a BGR visual
  bool swapBytes = false;    // the server wants the other byte order

  [[nodiscard]] bool asDrawn() const { return !swapRedBlue && !swapBytes; }
  friend bool operator==(const PixelOrder&, const PixelOrder&) = default;
};

// A visual as the server describes it.
struct VisualFormat {
  bool trueColor = false;
  int depth = 0;
  int bitsPerPixel = 0;  // of images of that depth (the server's pixmap format)
  std::uint32_t redMask = 0;
  std::uint32_t greenMask = 0;
  std::uint32_t blueMask = 0;
  bool serverLsbFirst = true;  // the server's image byte order
};

// How to convert into `visual`; nothing when it is not one of those the
// header names.
[[nodiscard]] std::optional<PixelOrder> pixelOrderFor(const VisualFormat& visual);

// Writes `count` pixels of `from`, converted, to `to`. `from` and `to` may
// be the same memory, not otherwise overlapping.
void convertPixels(PixelOrder order, const std::uint32_t* from, std::size_t count,
                   std::uint32_t* to);

}  // namespace desktop::x11
