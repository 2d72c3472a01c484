#include "desktop/null/headless.h"

namespace desktop {

Headless::Headless(float scale, ui::Variant variant) : context_(ImGui::CreateContext()) {
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  style_ = ui::buildStyle(*io.Fonts, scale, variant);
  textures_.useFontAtlas(*io.Fonts);
}

void Headless::setScale(float scale) {
  style_ = ui::rebuildStyle(*ImGui::GetIO().Fonts, style_, scale);
  textures_.useFontAtlas(*ImGui::GetIO().Fonts);
}

Headless::~Headless() { ImGui::DestroyContext(context_); }

bool Headless::frame(ui::Window& window, ui::Size size) {
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = {size.width, size.height};
  io.DeltaTime = 1.0f / 60;
  ImGui::NewFrame();
  window.frame(style_, *ImGui::GetBackgroundDrawList(), size,
               [this](const ui::ImageSource& source) { return textures_.picture(source); }, now_);
  ImGui::Render();
  textures_.dropUndrawn();
  return window.runPendingActions();
}

const ImDrawData& Headless::drawData() const { return *ImGui::GetDrawData(); }

ui::Canvas Headless::pixels() const {
  ui::Canvas canvas;
  ui::render(drawData(), textures_.lookup(), canvas);
  return canvas;
}

bool Headless::click(ui::Window& window, const ui::Button& button, ui::Size size) {
  const ui::Rect area = button.area();
  const float x = area.x + area.width / 2;
  const float y = area.y + area.height / 2;
  window.pointerPressed(x, y);
  window.pointerReleased(x, y);
  return frame(window, size);
}

}  // namespace desktop
