// The CPU renderer on frames whose pixels follow from OpenGL's rules by
// hand: which pixels a rectangle owns, how blending rounds, how the backend
// cuts a clip rectangle, what GL_LINEAR samples. The comparison with the
// OpenGL backend itself is in render_fidelity_test.cpp.
#include "ui/renderer.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "desktop/null/null_headless.h"

namespace {

constexpr ImU32 red = IM_COL32(255, 0, 0, 255);
constexpr std::uint32_t black = 0xFF000000u;

// One frame of `width` x `height` pixels drawn by `draw` into the
// background list, rendered with `textures`.
class Renderer : public testing::Test {
 protected:
  ui::Canvas render(int width, int height, const std::function<void(ImDrawList&)>& draw,
                    const ui::TextureLookup& textures = {}) {
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = {static_cast<float>(width), static_cast<float>(height)};
    io.DeltaTime = 1.0f / 60;
    ImGui::NewFrame();
    draw(*ImGui::GetBackgroundDrawList());
    ImGui::Render();
    ui::Canvas canvas;
    ui::render(*ImGui::GetDrawData(), textures, canvas);
    return canvas;
  }

  // The pixels of `canvas` that are not black, as (x, y) pairs row by row.
  static std::vector<std::pair<int, int>> drawn(const ui::Canvas& canvas) {
    std::vector<std::pair<int, int>> out;
    for (int y = 0; y < canvas.height; ++y) {
      for (int x = 0; x < canvas.width; ++x) {
        if (canvas.at(x, y) != black) out.emplace_back(x, y);
      }
    }
    return out;
  }

  desktop::Headless headless;  // the ImGui context
};

// Rectangles own the pixels whose centres lie inside or on their left and
// bottom edges, as the reference rasteriser (rows counted upwards) does.
TEST_F(Renderer, RectanglesOwnTheirLeftAndBottomEdges) {
  struct Case {
    const char* name;
    ImVec2 min, max;
    int x0, y0, x1, y1;  // the pixels drawn, [x0, x1) x [y0, y1)
  };
  const Case cases[] = {
      {"whole pixels", {2, 3}, {5, 7}, 2, 3, 5, 7},
      {"edges on centres", {2.5f, 2.5f}, {5.5f, 5.5f}, 2, 3, 5, 6},
      {"edges between", {2.2f, 2.7f}, {5.7f, 5.2f}, 2, 3, 6, 5},
      {"narrower than a pixel, no centre", {3.1f, 1}, {3.4f, 6}, 0, 0, 0, 0},
      {"mirrored corners", {5.5f, 5.5f}, {2.5f, 2.5f}, 2, 3, 5, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ui::Canvas canvas =
        render(8, 8, [&](ImDrawList& l) { l.AddRectFilled(c.min, c.max, red); });
    std::vector<std::pair<int, int>> want;
    for (int y = c.y0; y < c.y1; ++y) {
      for (int x = c.x0; x < c.x1; ++x) want.emplace_back(x, y);
    }
    EXPECT_EQ(drawn(canvas), want);
  }
}

// A quad that the fast path takes and the same quad as two triangles in
// another order, which it does not take, give the same pixels: at
// fractional corners, translucent, textured between texels.
TEST_F(Renderer, FastPathGivesTheTrianglesPixels) {
  const std::uint8_t texels[] = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 255, 255, 255, 255, 0};
  const ui::TextureView picture{2, 2, texels};
  const ImTextureID id = const_cast<ui::TextureView*>(&picture);
  const ui::TextureLookup lookup = [&](ImTextureID t) { return t == id ? &picture : nullptr; };
  const auto quad = [&](bool asTriangles) {
    return [&, asTriangles](ImDrawList& l) {
      l.PushTextureID(id);
      l.PrimReserve(6, 4);
      const ImU32 colour = IM_COL32(200, 220, 255, 190);
      const ImVec2 a{1.3f, 2.6f}, c{13.8f, 9.5f}, uvA{0.1f, -0.2f}, uvC{0.95f, 1.1f};
      const auto base = static_cast<ImDrawIdx>(l._VtxCurrentIdx);
      const ImDrawIdx order[2][6] = {{0, 1, 2, 0, 2, 3}, {1, 2, 3, 3, 0, 1}};
      for (const ImDrawIdx i : order[asTriangles]) l.PrimWriteIdx(static_cast<ImDrawIdx>(base + i));
      l.PrimWriteVtx(a, uvA, colour);
      l.PrimWriteVtx({c.x, a.y}, {uvC.x, uvA.y}, colour);
      l.PrimWriteVtx(c, uvC, colour);
      l.PrimWriteVtx({a.x, c.y}, {uvA.x, uvC.y}, colour);
      l.PopTextureID();
    };
  };
  const ui::Canvas fast = render(16, 12, quad(false), lookup);
  const ui::Canvas triangles = render(16, 12, quad(true), lookup);
  EXPECT_FALSE(drawn(fast).empty());
  EXPECT_EQ(fast.pixels, triangles.pixels);
}

// Source alpha over what is there, in 8-bit steps rounded to nearest.
TEST_F(Renderer, BlendsWithSourceAlphaRoundedToEightBits) {
  const ui::Canvas once = render(2, 1, [](ImDrawList& l) {
    l.AddRectFilled({0, 0}, {1, 1}, IM_COL32(255, 255, 255, 128));
  });
  // 255 x 128 / 255 = 128; alpha 128 + 255 x 127 / 255 = 255.
  EXPECT_EQ(once.at(0, 0), 0xFF808080u);
  EXPECT_EQ(once.at(1, 0), black);
  const ui::Canvas twice = render(1, 1, [](ImDrawList& l) {
    l.AddRectFilled({0, 0}, {1, 1}, IM_COL32(255, 255, 255, 128));
    l.AddRectFilled({0, 0}, {1, 1}, IM_COL32(255, 255, 255, 128));
  });
  // 128 + 128 x 127 / 255 = 128 + 63.75, rounded: 192.
  EXPECT_EQ(twice.at(0, 0), 0xFFC0C0C0u);
  const ui::Canvas clear = render(1, 1, [](ImDrawList& l) {
    l.AddRectFilled({0, 0}, {1, 1}, IM_COL32(255, 0, 0, 0));
  });
  EXPECT_EQ(clear.at(0, 0), black);
}

// The backend hands glScissor truncated numbers, counting rows from the
// bottom: x = 1, width = (int)3.2; y = (int)(8 - 4.9) = 3, height =
// (int)3.7 = 3, rows 3..5 from the bottom, which are rows 2..4 from the top.
TEST_F(Renderer, ClipRectanglesAreCutAsTheBackendCutsThem) {
  const ui::Canvas canvas = render(8, 8, [](ImDrawList& l) {
    l.PushClipRect({1.7f, 1.2f}, {4.9f, 4.9f});
    l.AddRectFilled({0, 0}, {8, 8}, red);
    l.PopClipRect();
  });
  std::vector<std::pair<int, int>> want;
  for (int y = 2; y < 5; ++y) {
    for (int x = 1; x < 4; ++x) want.emplace_back(x, y);
  }
  EXPECT_EQ(drawn(canvas), want);
}

// GL_LINEAR between texel centres, and the edge texel beyond them.
TEST_F(Renderer, SamplesLinearlyAndClampsToTheEdge) {
  const std::uint8_t texels[] = {0, 0, 0, 255, 255, 255, 255, 255};
  const ui::TextureView picture{2, 1, texels};
  const ImTextureID id = const_cast<ui::TextureView*>(&picture);
  const ui::Canvas canvas = render(
      4, 1,
      [&](ImDrawList& l) {
        l.AddImage(id, {0, 0}, {4, 1});
      },
      [&](ImTextureID t) { return t == id ? &picture : nullptr; });
  // Centres at u = 1/8, 3/8, 5/8, 7/8: texel coordinates -0.25 (clamped
  // to the first), 0.25, 0.75 and 1.25 (clamped to the second).
  const std::uint32_t want[] = {0xFF000000u, 0xFF404040u, 0xFFBFBFBFu, 0xFFFFFFFFu};
  for (int x = 0; x < 4; ++x) EXPECT_EQ(canvas.at(x, 0), want[x]) << "x = " << x;
}

// Commands whose texture is unknown draw as white; a frame with no pixels
// gives an empty canvas.
TEST_F(Renderer, UnknownTexturesAreWhiteAndEmptyFramesAreEmpty) {
  const ui::Canvas unknown = render(2, 2, [](ImDrawList& l) {
    l.AddImage(reinterpret_cast<ImTextureID>(std::intptr_t{0x1234}), {0, 0}, {2, 2}, {0, 0}, {1, 1},
               IM_COL32(10, 20, 30, 255));
  });
  EXPECT_EQ(unknown.at(1, 1), 0xFF0A141Eu);
  const ui::Canvas empty = render(0, 0, [](ImDrawList& l) {
    l.AddRectFilled({0, 0}, {4, 4}, red);
  });
  EXPECT_EQ(empty.width, 0);
  EXPECT_EQ(empty.height, 0);
  EXPECT_TRUE(empty.pixels.empty());
}

}  // namespace
