#include "desktop/stage.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "ui/renderer.h"

namespace desktop {

Stage::Stage(float scale, ui::Variant variant, TimeSource clock)
    : context_(ImGui::CreateContext()), clock_(std::move(clock)) {
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // nothing is written to disk
  io.LogFilename = nullptr;
  style_ = ui::buildStyle(*io.Fonts, scale, variant);
  textures_.useFontAtlas(*io.Fonts);
}

Stage::~Stage() { ImGui::DestroyContext(context_); }

void Stage::changeScale(float scale) {
  style_ = ui::rebuildStyle(*ImGui::GetIO().Fonts, style_, scale);
  textures_.useFontAtlas(*ImGui::GetIO().Fonts);
}

void Stage::changeScale(float scale, PlatformWindow& surface, const ui::Window& window) {
  const float ratio = scale / style_.scale;
  const float oldPixelsPerCoordinate = surface.pixelsPerCoordinate();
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
                                              ui::Clock::time_point now, Presenter* presenter) {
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
  std::expected<void, std::string> shown;
  if (presenter) {
    const ImDrawData& data = drawData();
    const ui::TextureLookup lookup = textures_.lookup();
    shown = presenter->present(ui::frameSize(data), [&](std::span<std::uint32_t> pixels) {
      ui::render(data, lookup, pixels);
    });
    if (shown) window.framePresented(clock_());
    if (shown && window.dialogs().size() < dialogsLastFrame_) presenter->wipe();
  } else {
    window.framePresented(now);
  }
  dialogsLastFrame_ = window.dialogs().size();
  textures_.dropUndrawn();
  return shown;
}

const ImDrawData& Stage::drawData() const { return *ImGui::GetDrawData(); }

}  // namespace desktop
