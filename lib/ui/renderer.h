// Draws ImGui's draw data into pixels on the CPU, as ImGui's OpenGL 3
// backend draws it on a GPU, so that the window needs no GL driver.
//
// What it reproduces, and how OpenGL defines it:
// - triangles with the reference's fill rule: a pixel belongs to a triangle
//   when its centre (x + 0.5, y + 0.5) lies inside, or on a left or a bottom
//   edge as the window shows them (the top-left rule of a rasteriser whose
//   rows count upwards, as OpenGL's window coordinates do), so an edge that
//   two triangles share is drawn once; vertices are first snapped to 1/256
//   pixel, the sub-pixel precision of the reference rasteriser (Mesa's
//   llvmpipe);
// - vertex colours and texture coordinates interpolated across the triangle,
//   the colour multiplied with the texture sampled as GL_LINEAR with clamp to
//   edge;
// - blending with source alpha / one minus source alpha for colour and one /
//   one minus source alpha for alpha, in 8-bit steps rounded as an 8-bit
//   framebuffer rounds them;
// - each command's clip rectangle cut to whole pixels as the backend's
//   glScissor call cuts it.
// Axis-aligned quads of one colour (rectangles, glyphs, pictures) take a
// faster path that gives the same pixels.
//
// Pure functions of their inputs, safe on any thread as long as no other
// thread writes the draw data, the textures or the canvas meanwhile.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace ui {

// A texture's pixels: width x height, rows top to bottom without padding,
// 4 bytes a pixel in the order R, G, B, A (not premultiplied). Borrowed: the
// bytes belong to whoever made the view.
struct TextureView {
  int width = 0;
  int height = 0;
  std::span<const std::uint8_t> rgba;
};

// The texture behind an ImTextureID of the draw data, or null to draw the
// command's triangles with no texture (as white, opaque).
using TextureLookup = std::function<const TextureView*(ImTextureID)>;

// A frame's pixels: rows top to bottom, each pixel 0xAARRGGBB (on a
// little-endian machine the bytes B, G, R, A, as an X server's 24- and
// 32-bit TrueColor images have them).
struct Canvas {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;  // width x height once drawn into

  [[nodiscard]] std::uint32_t at(int x, int y) const {
    return pixels[static_cast<std::size_t>(y) * width + x];
  }
};

// The size of the draw data's framebuffer: its display size times its
// framebuffer scale, truncated, as the backend takes it; 0 x 0 when either
// is not positive.
struct FrameSize {
  int width = 0;
  int height = 0;
};
[[nodiscard]] FrameSize frameSize(const ImDrawData& data);

// Makes `canvas` the size of the draw data's framebuffer (frameSize),
// reusing its memory when it can, fills it with opaque black and draws
// `data` into it. The display rectangle maps to the canvas as the backend's
// projection and viewport map it. User callbacks in the draw data are not
// run.
void render(const ImDrawData& data, const TextureLookup& textures, Canvas& canvas);

// The same frame drawn into memory someone else owns (a shared segment):
// the first width x height pixels of `pixels`, rows top to bottom with no
// padding, as a Canvas holds them. Draws nothing when `pixels` is shorter.
void render(const ImDrawData& data, const TextureLookup& textures,
            std::span<std::uint32_t> pixels);

}  // namespace ui
