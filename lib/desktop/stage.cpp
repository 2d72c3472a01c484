#include "desktop/stage.h"

#include <imgui_internal.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "process/last_line.h"
#include "ui/renderer.h"

namespace desktop {
namespace {

// Where ImGui's memory goes: the secret pool, but the heap while the fonts
// are built (see stage.h). Process-wide, as ImGui's allocator hooks are.
struct ImGuiMemory {
  secret::Blocks blocks;
  bool buildingFonts = false;
};

ImGuiMemory& imguiMemory() {
  static ImGuiMemory* const memory = new ImGuiMemory;  // outlives every context
  return *memory;
}

void* allocateForImGui(std::size_t length, void* user) {
  auto& memory = *static_cast<ImGuiMemory*>(user);
  void* block = memory.blocks.allocate(
      length, memory.buildingFonts ? secret::Blocks::Place::Heap : secret::Blocks::Place::Pool);
  // ImGui has no way to go on without the memory it asked for.
  if (!block) {
    process::writeLastLine("out of memory");
    std::abort();
  }
  return block;
}

void releaseForImGui(void* block, void* user) { static_cast<ImGuiMemory*>(user)->blocks.release(block); }

// The same hooks from construction to destruction; the ones found before
// are put back after.
struct Hooks {
  ImGuiMemAllocFunc allocate = nullptr;
  ImGuiMemFreeFunc release = nullptr;
  void* user = nullptr;
};
Hooks previousHooks;

ImGuiContext* createContext() {
  ImGui::GetAllocatorFunctions(&previousHooks.allocate, &previousHooks.release, &previousHooks.user);
  ImGui::SetAllocatorFunctions(allocateForImGui, releaseForImGui, &imguiMemory());
  return ImGui::CreateContext();
}

// While it lives, ImGui's allocations go to the heap: the font atlas holds
// nothing of a key, and at a large scale it alone would take more than the
// locked memory a user may have.
class BuildingFonts {
 public:
  BuildingFonts() { imguiMemory().buildingFonts = true; }
  BuildingFonts(const BuildingFonts&) = delete;
  BuildingFonts& operator=(const BuildingFonts&) = delete;
  ~BuildingFonts() { imguiMemory().buildingFonts = false; }
};

// Zeroes what lies beyond the used part of `vector`'s memory.
template <typename T>
void wipeUnused(ImVector<T>& vector) {
  if (vector.Data && vector.Capacity > vector.Size) {
    secret::wipe(vector.Data + vector.Size,
                 static_cast<std::size_t>(vector.Capacity - vector.Size) * sizeof(T));
  }
}

void wipeUnused(ImDrawList& list) {
  wipeUnused(list.VtxBuffer);
  wipeUnused(list.IdxBuffer);
  wipeUnused(list.CmdBuffer);
  wipeUnused(list._Path);
}

// A fingerprint of what a frame draws: 64 bits of everything the renderer
// reads of the draw data (the display, every list's vertices, indices and
// commands with their clip rectangles and textures), so that two frames
// with the same one render the same pixels from the same textures. Two
// that differ share one about once in 2^64 pairs.
class Fingerprint {
 public:
  void add(const void* bytes, std::size_t length) {
    const auto* at = static_cast<const unsigned char*>(bytes);
    for (; length >= 8; at += 8, length -= 8) {
      std::uint64_t word;
      std::memcpy(&word, at, 8);
      mix(word);
    }
    std::uint64_t tail = static_cast<std::uint64_t>(length) << 56;
    if (length > 0) std::memcpy(&tail, at, length);  // either byte order: one machine's
    mix(tail);
  }
  template <typename T>
  void add(const T& value) {
    add(&value, sizeof value);
  }
  [[nodiscard]] std::uint64_t value() const { return state_; }

 private:
  // splitmix64's finaliser on each word, folded in with a rotation and an
  // odd multiplier so that the order counts.
  void mix(std::uint64_t word) {
    word ^= word >> 30;
    word *= 0xBF58476D1CE4E5B9u;
    word ^= word >> 27;
    word *= 0x94D049BB133111EBu;
    word ^= word >> 31;
    state_ = std::rotl(state_ ^ word, 27) * 0x9E3779B97F4A7C15u;
  }
  std::uint64_t state_ = 0x243F6A8885A308D3u;
};

std::uint64_t fingerprint(const ImDrawData& data) {
  Fingerprint print;
  for (const float v : {data.DisplayPos.x, data.DisplayPos.y, data.DisplaySize.x,
                        data.DisplaySize.y, data.FramebufferScale.x, data.FramebufferScale.y}) {
    print.add(v);
  }
  print.add(data.CmdListsCount);
  for (int i = 0; i < data.CmdListsCount; ++i) {
    const ImDrawList& list = *data.CmdLists[i];
    const auto vertices = static_cast<std::size_t>(list.VtxBuffer.Size);
    const auto indices = static_cast<std::size_t>(list.IdxBuffer.Size);
    print.add(vertices);
    print.add(list.VtxBuffer.Data, vertices * sizeof(ImDrawVert));
    print.add(indices);
    print.add(list.IdxBuffer.Data, indices * sizeof(ImDrawIdx));
    print.add(list.CmdBuffer.Size);
    // Field by field: the struct has padding.
    for (const ImDrawCmd& command : list.CmdBuffer) {
      print.add(command.ClipRect);
      print.add(command.TextureId);
      print.add(command.VtxOffset);
      print.add(command.IdxOffset);
      print.add(command.ElemCount);
      print.add(command.UserCallback);
      print.add(command.UserCallbackData);
    }
  }
  return print.value();
}

}  // namespace

Stage::Stage(float scale, ui::Variant variant, TimeSource clock)
    : context_(createContext()), clock_(std::move(clock)) {
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // nothing is written to disk
  io.LogFilename = nullptr;
  const BuildingFonts fonts;
  style_ = ui::buildStyle(*io.Fonts, scale, variant);
  textures_.useFontAtlas(*io.Fonts);
}

Stage::~Stage() {
  if (titleBarList_) IM_DELETE(titleBarList_);
  ImGui::DestroyContext(context_);
  ImGui::SetAllocatorFunctions(previousHooks.allocate, previousHooks.release, previousHooks.user);
}

secret::Blocks::Usage Stage::imguiMemoryHeld() { return imguiMemory().blocks.held(); }

void Stage::changeScale(float scale) {
  lastPut_.reset();  // the atlas's texture keeps its id
  const BuildingFonts fonts;
  style_ = ui::rebuildStyle(*ImGui::GetIO().Fonts, style_, scale);
  textures_.useFontAtlas(*ImGui::GetIO().Fonts);
}

void Stage::changeScale(float scale, PlatformWindow& surface, const ui::Window& window) {
  const float ratio = scale / style_.scale;
  const float oldPixelsPerCoordinate =
      pixelsPerCoordinate_ > 0 ? pixelsPerCoordinate_ : surface.pixelsPerCoordinate();
  changeScale(scale);
  const ui::Size size = surface.size();
  const float toNew = ratio * oldPixelsPerCoordinate / surface.pixelsPerCoordinate();
  surface.resize(static_cast<int>(std::lround(size.width * toNew)),
                 static_cast<int>(std::lround(size.height * toNew)));
  followMinimumSize(surface, window);
}

void Stage::followMinimumSize(PlatformWindow& surface, const ui::Window& window) {
  const ui::Size minimum = window.minimumSize(style_);
  const float perCoordinate = surface.pixelsPerCoordinate();
  pixelsPerCoordinate_ = perCoordinate;
  const int width = static_cast<int>(std::ceil(minimum.width / perCoordinate));
  const int height = static_cast<int>(std::ceil(minimum.height / perCoordinate));
  if (width == minimumWidth_ && height == minimumHeight_) return;
  minimumWidth_ = width;
  minimumHeight_ = height;
  surface.setMinimumSize(width, height);
  const ui::Size current = surface.size();
  if (current.width < width || current.height < height) {
    surface.resize(std::max(static_cast<int>(current.width), width),
                   std::max(static_cast<int>(current.height), height));
  }
}

std::expected<void, std::string> Stage::frame(ui::Window& window, ui::Size size,
                                              ui::Clock::time_point now, Presenter& presenter,
                                              const std::optional<ui::TitleBar>& bar) {
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = {size.width, size.height};
  // ImGui wants a positive step; the first frame takes a sixtieth.
  const double step =
      lastFrame_ ? std::chrono::duration<double>(now - *lastFrame_).count() : 1.0 / 60;
  io.DeltaTime = static_cast<float>(std::max(step, 1e-4));
  lastFrame_ = now;

  ImGui::NewFrame();
  window.frame(style_, *ImGui::GetBackgroundDrawList(), size,
               [this](const ui::ImageSource& source) { return textures_.picture(source); });
  ImGui::Render();
  const bool dialogWent = window.dialogs().size() < dialogsLastFrame_;
  const ImDrawData& data = drawData();
  const ImDrawData* barData =
      bar && bar->rows > 0 ? &titleBarFrame(*bar, static_cast<float>(ui::frameSize(data).width))
                           : nullptr;
  auto shown = put(presenter, data, barData);
  if (shown) window.framePresented(clock_());
  if (shown && dialogWent) presenter.wipe();
  if (dialogWent) wipeUnusedDrawMemory();
  dialogsLastFrame_ = window.dialogs().size();
  textures_.dropUndrawn();
  return shown;
}

std::expected<void, std::string> Stage::put(Presenter& presenter, const ImDrawData& data,
                                            const ImDrawData* bar) {
  const ui::FrameSize content = ui::frameSize(data);
  const int barRows = bar ? ui::frameSize(*bar).height : 0;
  const ui::FrameSize size{content.width, content.height + barRows};
  std::uint64_t print = fingerprint(data);
  // The bar's rows count as part of the frame.
  if (bar) print = print * 0x9E3779B97F4A7C15u ^ fingerprint(*bar);
  const bool same = lastPut_ == print;
  lastPut_.reset();
  if (same) {
    const auto again = presenter.presentAgain(size);
    if (!again) return std::unexpected(again.error());
    if (*again) {
      lastPut_ = print;
      return {};
    }
  }
  const ui::TextureLookup lookup = textures_.lookup();
  const std::size_t barPixels = static_cast<std::size_t>(content.width) * barRows;
  auto shown = presenter.present(size, [&](std::span<std::uint32_t> pixels) {
    if (pixels.size() < barPixels) return;
    if (bar) ui::render(*bar, lookup, pixels.first(barPixels));
    ui::render(data, lookup, pixels.subspan(barPixels));
  });
  if (shown) lastPut_ = print;
  return shown;
}

const ImDrawData& Stage::drawData() const { return *ImGui::GetDrawData(); }

const ImDrawData& Stage::titleBarFrame(const ui::TitleBar& bar, float width) {
  // After the frame's NewFrame: the shared data knows this frame's font
  // atlas.
  if (!titleBarList_) titleBarList_ = IM_NEW(ImDrawList)(ImGui::GetDrawListSharedData());
  ImDrawList& list = *titleBarList_;
  const auto rows = static_cast<float>(bar.rows);
  list._ResetForNewFrame();
  list.PushTextureID(ImGui::GetIO().Fonts->TexID);
  list.PushClipRect({0, 0}, {width, rows});
  ui::drawTitleBar(list, style_, bar, width);
  list.PopClipRect();
  list.PopTextureID();
  list._PopUnusedDrawCmd();
  titleBarData_ = ImDrawData{};
  titleBarData_.Valid = true;
  titleBarData_.CmdLists = &titleBarList_;
  titleBarData_.CmdListsCount = 1;
  titleBarData_.TotalVtxCount = list.VtxBuffer.Size;
  titleBarData_.TotalIdxCount = list.IdxBuffer.Size;
  titleBarData_.DisplayPos = {0, 0};
  titleBarData_.DisplaySize = {width, rows};
  titleBarData_.FramebufferScale = {1, 1};
  return titleBarData_;
}

void Stage::wipeUnusedDrawMemory() {
  // A frame's draw lists are reset, not cleared, before the next one, so
  // beyond what this frame used lie the vertices of the frames before, each
  // glyph naming its character by its texture coordinates.
  ImGuiContext& g = *context_;
  for (ImGuiWindow* imguiWindow : g.Windows) {
    if (imguiWindow->DrawList) wipeUnused(*imguiWindow->DrawList);
  }
  for (ImGuiViewportP* viewport : g.Viewports) {
    for (ImDrawList* list : viewport->DrawLists) {
      if (list) wipeUnused(*list);
    }
  }
  // The text that ImGui's own formatting functions leave behind.
  secret::wipe(g.TempBuffer, sizeof g.TempBuffer);
}

}  // namespace desktop
