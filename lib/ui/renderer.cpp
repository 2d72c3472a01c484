#include "ui/renderer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "secret/secret.h"

namespace ui {
namespace {

// The pixels a frame is drawn into: width x height, rows top to bottom.
struct Target {
  int width = 0;
  int height = 0;
  std::uint32_t* pixels = nullptr;
};

// Vertices are snapped to 1/256 pixel, as the reference rasteriser (Mesa's
// llvmpipe) snaps them, and edge functions are exact integers from there.
constexpr int kSubpixelBits = 8;
constexpr std::int64_t kOne = std::int64_t{1} << kSubpixelBits;
constexpr std::int64_t kHalf = kOne / 2;

// Pixels [x0, x1) x [y0, y1), rows counted from the top.
struct Box {
  int x0 = 0;
  int y0 = 0;
  int x1 = 0;
  int y1 = 0;
  [[nodiscard]] bool empty() const { return x0 >= x1 || y0 >= y1; }
};

// A colour with channels 0..1, as a fragment shader sees it.
struct Colour {
  float r = 1;
  float g = 1;
  float b = 1;
  float a = 1;
};

Colour unpack(ImU32 c) {
  constexpr float k = 1.0f / 255;
  return {static_cast<float>((c >> IM_COL32_R_SHIFT) & 0xFF) * k,
          static_cast<float>((c >> IM_COL32_G_SHIFT) & 0xFF) * k,
          static_cast<float>((c >> IM_COL32_B_SHIFT) & 0xFF) * k,
          static_cast<float>((c >> IM_COL32_A_SHIFT) & 0xFF) * k};
}

// A fragment's colour as the framebuffer takes it: 8 bits a channel,
// rounded to nearest.
struct Source {
  std::uint32_t r = 0;
  std::uint32_t g = 0;
  std::uint32_t b = 0;
  std::uint32_t a = 0;
};

std::uint32_t toUnorm8(float v) {
  return static_cast<std::uint32_t>(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f);
}

Source quantise(const Colour& c) {
  return {toUnorm8(c.r), toUnorm8(c.g), toUnorm8(c.b), toUnorm8(c.a)};
}

// x * y / 255 rounded to nearest, exactly, for x, y in 0..255.
std::uint32_t mul255(std::uint32_t x, std::uint32_t y) {
  const std::uint32_t t = x * y + 128;
  return (t + (t >> 8)) >> 8;
}

// The same for two 8-bit lanes at once (bits 0-7 and 16-23 of x), which
// cannot carry into each other.
std::uint32_t mul255Lanes(std::uint32_t x, std::uint32_t y) {
  const std::uint32_t t = x * y + 0x00800080u;
  return ((t + ((t >> 8) & 0x00FF00FFu)) >> 8) & 0x00FF00FFu;
}

// Source alpha / one minus source alpha for colour, one / one minus source
// alpha for alpha: what a source adds, premultiplied and packed as a pixel,
// and how much of the pixel it keeps.
struct Blend {
  std::uint32_t adds = 0;
  std::uint32_t keeps = 255;

  explicit Blend(const Source& s)
      : adds(s.a << 24 | mul255(s.r, s.a) << 16 | mul255(s.g, s.a) << 8 | mul255(s.b, s.a)),
        keeps(255 - s.a) {}

  void over(std::uint32_t& pixel) const {
    if (keeps == 0) {
      pixel = adds;
    } else if (keeps != 255) {
      pixel = adds + (mul255Lanes(pixel & 0x00FF00FFu, keeps) |
                      mul255Lanes((pixel >> 8) & 0x00FF00FFu, keeps) << 8);
    }
  }
};

void blend(std::uint32_t& pixel, const Source& s) { Blend(s).over(pixel); }

// One source over a run of pixels; the branches stay out of the loop, which
// the compiler can then vectorise.
void blendRun(std::uint32_t* from, std::uint32_t* to, const Blend& b) {
  if (b.keeps == 0) {
    std::fill(from, to, b.adds);
  } else if (b.keeps != 255) {
    const std::uint32_t adds = b.adds;
    const std::uint32_t keeps = b.keeps;
    for (std::uint32_t* p = from; p != to; ++p) {
      const std::uint32_t pixel = *p;
      *p = adds + (mul255Lanes(pixel & 0x00FF00FFu, keeps) |
                   mul255Lanes((pixel >> 8) & 0x00FF00FFu, keeps) << 8);
    }
  }
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

std::int64_t ceilDiv(std::int64_t a, std::int64_t b) { return -floorDiv(-a, b); }

// Where GL_LINEAR samples along one axis of `size` texels at coordinate t:
// two texels, clamped to the edge, and the weight of the second in steps of
// 1/256, the filter weights' precision in the reference rasteriser. The
// steps also make a picture drawn texel for pixel sample each texel alone,
// where the coordinate is a texel centre give or take float rounding.
struct Tap {
  int first = 0;
  int second = 0;
  float weight = 0;
};

Tap tapAt(float t, int size) {
  // Clamped first so that the integer conversion is defined for any input;
  // outside [-1, size] every texel is the edge texel anyway.
  const float texel =
      std::clamp(t * static_cast<float>(size) - 0.5f, -1.0f, static_cast<float>(size));
  const auto steps = static_cast<std::int64_t>(std::floor(texel * 256.0f + 0.5f));
  const int i = static_cast<int>(floorDiv(steps, 256));
  const auto weight = static_cast<float>(steps - std::int64_t{i} * 256) * (1.0f / 256);
  return {std::clamp(i, 0, size - 1), std::clamp(i + 1, 0, size - 1), weight};
}

Colour sample(const TextureView& texture, const Tap& x, const Tap& y) {
  const auto texel = [&](int tx, int ty) {
    return &texture.rgba[(static_cast<std::size_t>(ty) * texture.width + tx) * 4];
  };
  const std::uint8_t* p00 = texel(x.first, y.first);
  const std::uint8_t* p10 = texel(x.second, y.first);
  const std::uint8_t* p01 = texel(x.first, y.second);
  const std::uint8_t* p11 = texel(x.second, y.second);
  float out[4];
  for (int c = 0; c < 4; ++c) {
    const float top = p00[c] + (p10[c] - p00[c]) * x.weight;
    const float bottom = p01[c] + (p11[c] - p01[c]) * x.weight;
    out[c] = (top + (bottom - top) * y.weight) * (1.0f / 255);
  }
  return {out[0], out[1], out[2], out[3]};
}

Colour sample(const TextureView* texture, ImVec2 uv) {
  if (!texture) return {};
  return sample(*texture, tapAt(uv.x, texture->width), tapAt(uv.y, texture->height));
}

Colour modulate(const Colour& a, const Colour& b) {
  return {a.r * b.r, a.g * b.g, a.b * b.b, a.a * b.a};
}

// From draw-data coordinates to canvas pixels, as the backend's projection
// and viewport map them.
struct Projection {
  ImVec2 origin;
  ImVec2 scale;

  [[nodiscard]] std::int64_t snapX(float x) const { return snap((x - origin.x) * scale.x); }
  [[nodiscard]] std::int64_t snapY(float y) const { return snap((y - origin.y) * scale.y); }

  static std::int64_t snap(float pixels) {
    constexpr float limit = 1 << 22;  // far outside any canvas, and exact
    return std::lrint(std::clamp(pixels, -limit, limit) * static_cast<float>(kOne));
  }
};

struct Vertex {
  std::int64_t x = 0;  // in 1/256 pixel
  std::int64_t y = 0;
  ImVec2 uv;
  Colour colour;
  ImU32 packed = 0;
};

Vertex project(const ImDrawVert& v, const Projection& p) {
  return {p.snapX(v.pos.x), p.snapY(v.pos.y), v.uv, unpack(v.col), v.col};
}

// An edge function a -> b: positive on the inside of a triangle wound so
// that its area is positive, zero on the edge, in 1/65536 pixel squared.
// `bias` is 0 for an edge whose pixels the triangle owns (a top or a left
// edge), -1 otherwise, so that a pixel is inside when every biased value is
// >= 0.
struct Edge {
  std::int64_t dx = 0;
  std::int64_t dy = 0;
  std::int64_t bias = 0;

  [[nodiscard]] std::int64_t at(const Vertex& a, std::int64_t x, std::int64_t y) const {
    return dx * (y - a.y) - dy * (x - a.x);
  }
  [[nodiscard]] std::int64_t stepX() const { return -dy * kOne; }  // a pixel to the right
  [[nodiscard]] std::int64_t stepY() const { return dx * kOne; }   // a pixel down
};

Edge edgeOf(const Vertex& a, const Vertex& b) {
  const std::int64_t dx = b.x - a.x;
  const std::int64_t dy = b.y - a.y;
  // With rows counted downwards and a positive area, a bottom edge runs to
  // the left and a left edge runs up.
  const bool owned = (dy == 0 && dx < 0) || dy < 0;
  return {dx, dy, owned ? 0 : -1};
}

std::int64_t area(const Vertex& a, const Vertex& b, const Vertex& c) {
  return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
}

// The pixel columns whose centres lie in [from, to), in 1/256 pixel.
std::pair<std::int64_t, std::int64_t> columnsIn(std::int64_t from, std::int64_t to) {
  return {ceilDiv(from - kHalf, kOne), ceilDiv(to - kHalf, kOne)};
}

// The pixel rows whose centres lie in (from, to], in 1/256 pixel.
std::pair<std::int64_t, std::int64_t> rowsIn(std::int64_t from, std::int64_t to) {
  return {floorDiv(from - kHalf, kOne) + 1, floorDiv(to - kHalf, kOne) + 1};
}

// The least k >= 0 with value + step * k >= 0, for step > 0: estimated in
// floating point (an integer division per edge and row costs more than the
// rest of a thin triangle's row) and made exact in integers.
std::int64_t firstNotNegative(std::int64_t value, std::int64_t step) {
  if (value >= 0) return 0;
  auto k = static_cast<std::int64_t>(static_cast<double>(-value) / static_cast<double>(step));
  while (value + step * k < 0) ++k;
  while (k > 0 && value + step * (k - 1) >= 0) --k;
  return k;
}

void drawTriangle(const Target& canvas, const Box& clip, const TextureView* texture, Vertex a, Vertex b,
                  Vertex c) {
  std::int64_t twiceArea = area(a, b, c);
  if (twiceArea == 0) return;
  if (twiceArea < 0) {
    std::swap(b, c);
    twiceArea = -twiceArea;
  }
  const auto [fromX, toX] = columnsIn(std::min({a.x, b.x, c.x}), std::max({a.x, b.x, c.x}) + 1);
  const auto [fromY, toY] = rowsIn(std::min({a.y, b.y, c.y}) - 1, std::max({a.y, b.y, c.y}));
  const int x0 = static_cast<int>(std::max<std::int64_t>(fromX, clip.x0));
  const int x1 = static_cast<int>(std::min<std::int64_t>(toX, clip.x1));
  const int y0 = static_cast<int>(std::max<std::int64_t>(fromY, clip.y0));
  const int y1 = static_cast<int>(std::min<std::int64_t>(toY, clip.y1));
  if (x0 >= x1 || y0 >= y1) return;

  // Edge functions opposite each vertex: their values over the area are
  // the vertex's barycentric weight.
  const Edge eA = edgeOf(b, c);
  const Edge eB = edgeOf(c, a);
  const Edge eC = edgeOf(a, b);
  const std::int64_t px = x0 * kOne + kHalf;
  const std::int64_t py = y0 * kOne + kHalf;
  std::int64_t rowA = eA.at(b, px, py);
  std::int64_t rowB = eB.at(c, px, py);
  std::int64_t rowC = eC.at(a, px, py);
  const std::int64_t stepAX = eA.stepX(), stepBX = eB.stepX(), stepCX = eC.stepX();

  const bool flat = a.packed == b.packed && b.packed == c.packed && a.uv.x == b.uv.x &&
                    b.uv.x == c.uv.x && a.uv.y == b.uv.y && b.uv.y == c.uv.y;
  const Source flatSource = quantise(modulate(a.colour, sample(texture, a.uv)));
  const double perArea = 1.0 / static_cast<double>(twiceArea);

  const Blend flatBlend(flatSource);
  for (int y = y0; y < y1; ++y) {
    // The pixels of the row inside all three edges, solved exactly: where
    // an edge's biased value, rising or falling by its step, is >= 0.
    std::int64_t from = x0;
    std::int64_t to = x1;  // exclusive
    for (const auto& [value, step] :
         {std::pair{rowA + eA.bias, stepAX}, std::pair{rowB + eB.bias, stepBX},
          std::pair{rowC + eC.bias, stepCX}}) {
      if (step > 0) {
        from = std::max(from, x0 + firstNotNegative(value, step));
      } else if (step < 0) {
        to = std::min(to, x0 + firstNotNegative(-value - 1, -step));
      } else if (value < 0) {
        to = from;
      }
    }
    std::uint32_t* row = &canvas.pixels[static_cast<std::size_t>(y) * canvas.width];
    if (flat) {
      if (from < to) blendRun(row + from, row + to, flatBlend);
    } else {
      for (std::int64_t x = from; x < to; ++x) {
        const std::int64_t dx = x - x0;
        const float la = static_cast<float>(static_cast<double>(rowA + stepAX * dx) * perArea);
        const float lb = static_cast<float>(static_cast<double>(rowB + stepBX * dx) * perArea);
        const float lc = static_cast<float>(static_cast<double>(rowC + stepCX * dx) * perArea);
        const ImVec2 uv{la * a.uv.x + lb * b.uv.x + lc * c.uv.x,
                        la * a.uv.y + lb * b.uv.y + lc * c.uv.y};
        const Colour colour{la * a.colour.r + lb * b.colour.r + lc * c.colour.r,
                            la * a.colour.g + lb * b.colour.g + lc * c.colour.g,
                            la * a.colour.b + lb * b.colour.b + lc * c.colour.b,
                            la * a.colour.a + lb * b.colour.a + lc * c.colour.a};
        blend(row[x], quantise(modulate(colour, sample(texture, uv))));
      }
    }
    rowA += eA.stepY();
    rowB += eB.stepY();
    rowC += eC.stepY();
  }
}

// The quad ImDrawList::PrimRect and PrimRectUV make, (v0 v1 v2) (v0 v2 v3)
// with v0 top left and v2 bottom right, in one colour and with texture
// coordinates along the axes. Its two triangles own the pixels whose centres
// lie in [left, right) x (top, bottom] (the shared diagonal once, the fill
// rule for the outer edges), and interpolate the same affine
// texture coordinates, so it is drawn as one rectangle.
bool drawQuad(const Target& canvas, const Box& clip, const TextureView* texture, const ImDrawVert* vtx,
              const ImDrawIdx* idx, const Projection& projection, std::vector<Tap>& columns) {
  if (idx[3] != idx[0] || idx[4] != idx[2]) return false;
  const ImDrawVert& v0 = vtx[idx[0]];
  const ImDrawVert& v1 = vtx[idx[1]];
  const ImDrawVert& v2 = vtx[idx[2]];
  const ImDrawVert& v3 = vtx[idx[5]];
  if (v1.pos.x != v2.pos.x || v1.pos.y != v0.pos.y || v3.pos.x != v0.pos.x ||
      v3.pos.y != v2.pos.y) {
    return false;
  }
  if (v1.uv.x != v2.uv.x || v1.uv.y != v0.uv.y || v3.uv.x != v0.uv.x || v3.uv.y != v2.uv.y) {
    return false;
  }
  if (v0.col != v1.col || v0.col != v2.col || v0.col != v3.col) return false;
  const std::int64_t left = projection.snapX(v0.pos.x);
  const std::int64_t top = projection.snapY(v0.pos.y);
  const std::int64_t right = projection.snapX(v2.pos.x);
  const std::int64_t bottom = projection.snapY(v2.pos.y);
  if (left >= right || top >= bottom) return false;  // mirrored: left to the triangles

  const auto [fromX, toX] = columnsIn(left, right);
  const auto [fromY, toY] = rowsIn(top, bottom);
  const int x0 = static_cast<int>(std::max<std::int64_t>(fromX, clip.x0));
  const int x1 = static_cast<int>(std::min<std::int64_t>(toX, clip.x1));
  const int y0 = static_cast<int>(std::max<std::int64_t>(fromY, clip.y0));
  const int y1 = static_cast<int>(std::min<std::int64_t>(toY, clip.y1));
  if (x0 >= x1 || y0 >= y1) return true;

  const Colour colour = unpack(v0.col);
  const bool flatTexture = v0.uv.x == v2.uv.x && v0.uv.y == v2.uv.y;
  if (!texture || flatTexture) {
    const Source source = quantise(modulate(colour, sample(texture, v0.uv)));
    const Blend over(source);
    for (int y = y0; y < y1; ++y) {
      std::uint32_t* row = &canvas.pixels[static_cast<std::size_t>(y) * canvas.width];
      blendRun(row + x0, row + x1, over);
    }
    return true;
  }

  // Texture coordinates at each column's and each row's pixel centre.
  const auto along = [](std::int64_t from, std::int64_t to, float t0, float t1, int pixel) {
    const float share = static_cast<float>(static_cast<double>(pixel * kOne + kHalf - from) /
                                           static_cast<double>(to - from));
    return t0 + (t1 - t0) * share;
  };
  columns.resize(static_cast<std::size_t>(x1 - x0));
  for (int x = x0; x < x1; ++x) {
    columns[x - x0] = tapAt(along(left, right, v0.uv.x, v2.uv.x, x), texture->width);
  }
  // A picture drawn texel for pixel in white, as most glyphs and pictures
  // are, samples each texel alone: its bytes are the fragment's colour.
  const bool columnsOnTexels =
      std::all_of(columns.begin(), columns.end(), [](const Tap& tap) { return tap.weight == 0; });
  const bool white = v0.col == IM_COL32_WHITE;
  for (int y = y0; y < y1; ++y) {
    const Tap rowTap = tapAt(along(top, bottom, v0.uv.y, v2.uv.y, y), texture->height);
    std::uint32_t* row = &canvas.pixels[static_cast<std::size_t>(y) * canvas.width];
    if (white && columnsOnTexels && rowTap.weight == 0) {
      const std::uint8_t* texels =
          &texture->rgba[static_cast<std::size_t>(rowTap.first) * texture->width * 4];
      for (int x = x0; x < x1; ++x) {
        const std::uint8_t* t = texels + static_cast<std::size_t>(columns[x - x0].first) * 4;
        if (t[3] == 255) {
          row[x] = 0xFF000000u | std::uint32_t{t[0]} << 16 | std::uint32_t{t[1]} << 8 | t[2];
        } else if (t[3] != 0) {
          blend(row[x], {t[0], t[1], t[2], t[3]});
        }
      }
      continue;
    }
    for (int x = x0; x < x1; ++x) {
      blend(row[x], quantise(modulate(colour, sample(*texture, columns[x - x0], rowTap))));
    }
  }
  return true;
}

// The backend's glScissor rectangle for a command, in canvas rows from the
// top, cut to the canvas; empty where the backend skips the command.
Box scissorOf(const ImDrawCmd& cmd, const ImDrawData& data, int width, int height) {
  const ImVec2 off = data.DisplayPos;
  const ImVec2 scale = data.FramebufferScale;
  const float minX = (cmd.ClipRect.x - off.x) * scale.x;
  const float minY = (cmd.ClipRect.y - off.y) * scale.y;
  const float maxX = (cmd.ClipRect.z - off.x) * scale.x;
  const float maxY = (cmd.ClipRect.w - off.y) * scale.y;
  if (!(maxX > minX) || !(maxY > minY)) return {};
  // The backend's conversions truncate towards zero; clamped first so that
  // they are defined for any rectangle.
  const auto toInt = [](float v) {
    constexpr float limit = 1 << 30;
    return static_cast<std::int64_t>(std::clamp(v, -limit, limit));
  };
  const std::int64_t x = toInt(minX);
  const std::int64_t glY = toInt(static_cast<float>(height) - maxY);
  const std::int64_t w = toInt(maxX - minX);
  const std::int64_t h = toInt(maxY - minY);
  const std::int64_t top = height - (glY + h);
  const std::int64_t bottom = height - glY;
  return {static_cast<int>(std::clamp<std::int64_t>(x, 0, width)),
          static_cast<int>(std::clamp<std::int64_t>(top, 0, height)),
          static_cast<int>(std::clamp<std::int64_t>(x + w, 0, width)),
          static_cast<int>(std::clamp<std::int64_t>(bottom, 0, height))};
}

}  // namespace

FrameSize frameSize(const ImDrawData& data) {
  const auto dimension = [](float size, float scale) {
    const float pixels = size * scale;
    return pixels > 0 && pixels < (1 << 15) ? static_cast<int>(pixels) : 0;
  };
  const int width = dimension(data.DisplaySize.x, data.FramebufferScale.x);
  const int height = dimension(data.DisplaySize.y, data.FramebufferScale.y);
  if (width == 0 || height == 0) return {};
  return {width, height};
}

void render(const ImDrawData& data, const TextureLookup& textures, Canvas& canvas) {
  const FrameSize size = frameSize(data);
  canvas.width = size.width;
  canvas.height = size.height;
  canvas.pixels.resize(static_cast<std::size_t>(size.width) * size.height);
  render(data, textures, std::span<std::uint32_t>(canvas.pixels));
}

void render(const ImDrawData& data, const TextureLookup& textures,
            std::span<std::uint32_t> pixels) {
  const FrameSize size = frameSize(data);
  const auto count = static_cast<std::size_t>(size.width) * size.height;
  if (count == 0 || pixels.size() < count) return;
  const Target canvas{size.width, size.height, pixels.data()};
  std::fill_n(canvas.pixels, count, 0xFF000000u);

  const Projection projection{data.DisplayPos,
                              {static_cast<float>(canvas.width) / data.DisplaySize.x,
                               static_cast<float>(canvas.height) / data.DisplaySize.y}};
  std::vector<Tap> columns;  // drawQuad's, kept across its calls
  for (int n = 0; n < data.CmdListsCount; ++n) {
    const ImDrawList& list = *data.CmdLists[n];
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
      if (cmd.UserCallback) continue;
      const Box clip = scissorOf(cmd, data, canvas.width, canvas.height);
      if (clip.empty()) continue;
      const TextureView* texture = textures ? textures(cmd.GetTexID()) : nullptr;
      if (texture &&
          (texture->width <= 0 || texture->height <= 0 ||
           texture->rgba.size() < static_cast<std::size_t>(texture->width) * texture->height * 4)) {
        texture = nullptr;
      }
      const ImDrawVert* vtx = list.VtxBuffer.Data + cmd.VtxOffset;
      const ImDrawIdx* idx = list.IdxBuffer.Data + cmd.IdxOffset;
      const ImDrawIdx* end = idx + cmd.ElemCount - cmd.ElemCount % 3;
      while (idx != end) {
        if (end - idx >= 6 && drawQuad(canvas, clip, texture, vtx, idx, projection, columns)) {
          idx += 6;
          continue;
        }
        drawTriangle(canvas, clip, texture, project(vtx[idx[0]], projection),
                     project(vtx[idx[1]], projection), project(vtx[idx[2]], projection));
        idx += 3;
      }
    }
  }
  // The texels of the last glyphs drawn, which tell what they were.
  if (columns.capacity() > 0) secret::wipe(columns.data(), columns.capacity() * sizeof(Tap));
}

}  // namespace ui
