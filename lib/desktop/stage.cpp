#include "desktop/stage.h"

#include <errno.h>
#include <imgui_internal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <utility>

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
  // ImGui has no way to go on without the memory it asked for. The line is
  // written without allocating, as nothing can be allocated.
  if (!block) {
    const std::string_view name = program_invocation_short_name;
    const std::string_view line = ": out of memory\n";
    [[maybe_unused]] const ssize_t named = write(STDERR_FILENO, name.data(), name.size());
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, line.data(), line.size());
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
                                              ui::Clock::time_point now, Presenter* presenter,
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
  std::expected<void, std::string> shown;
  if (presenter) {
    const ImDrawData& data = drawData();
    const ui::TextureLookup lookup = textures_.lookup();
    const ui::FrameSize content = ui::frameSize(data);
    const int barRows = bar && bar->rows > 0 ? bar->rows : 0;
    const ImDrawData* barData =
        barRows > 0 ? &titleBarFrame(*bar, static_cast<float>(content.width)) : nullptr;
    const std::size_t barPixels = static_cast<std::size_t>(content.width) * barRows;
    shown = presenter->present(
        {content.width, content.height + barRows}, [&](std::span<std::uint32_t> pixels) {
          if (pixels.size() < barPixels) return;
          if (barData) ui::render(*barData, lookup, pixels.first(barPixels));
          ui::render(data, lookup, pixels.subspan(barPixels));
        });
    if (shown) window.framePresented(clock_());
    if (shown && dialogWent) presenter->wipe();
  } else {
    window.framePresented(now);
  }
  if (dialogWent) wipeUnusedDrawMemory();
  dialogsLastFrame_ = window.dialogs().size();
  textures_.dropUndrawn();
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
