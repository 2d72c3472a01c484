// Runs windows of the widget layer without a display: an ImGui context with
// the real fonts, theme and pictures, frames drawn into ImGui's draw data and
// rendered into pixels on request, as the application renders them. Tests and soak runs drive the same code paths as the GLFW
// application, input included. Time stands still unless a test moves it
// with advance(), so what depends on time (the new-dialog guard) is exact.
//
// One Headless at a time; it owns its ImGui context. Main thread only.
#pragma once

#include <imgui.h>

#include "ui/renderer.h"
#include "ui/style.h"
#include "ui/textures.h"
#include "ui/window.h"

namespace desktop {

class Headless {
 public:
  explicit Headless(float scale = 1, ui::Variant variant = ui::Variant::Light);
  Headless(const Headless&) = delete;
  Headless& operator=(const Headless&) = delete;
  ~Headless();

  [[nodiscard]] const ui::Style& style() const { return style_; }
  void setVariant(ui::Variant variant) { ui::applyVariant(style_, variant); }
  // Rebuilds the fonts and the style at `scale`, as the application does
  // when the window's content scale changes.
  void setScale(float scale);

  // One frame of `window` at `size` pixels, then the actions it queued and
  // the work posted to it (a clipboard's answers: a test's clipboard
  // answers when the test says, and the answer shows from the frame after).
  // Returns whether any of it ran.
  bool frame(ui::Window& window, ui::Size size);
  // Moves the time the next frames see.
  void advance(ui::Clock::duration by) { now_ += by; }
  // The draw data of the last frame.
  [[nodiscard]] const ImDrawData& drawData() const;
  // The last frame's pixels, drawn by the CPU renderer.
  [[nodiscard]] ui::Canvas pixels() const;
  // The textures the last frame's draw data names.
  [[nodiscard]] const ui::Textures& textures() const { return textures_; }

  // Presses and releases the pointer in the middle of `button` (laid out by
  // an earlier frame), then runs one frame.
  bool click(ui::Window& window, const ui::Button& button, ui::Size size);

 private:
  ImGuiContext* context_;
  ui::Style style_;
  ui::Textures textures_;
  ui::Clock::time_point now_;
};

}  // namespace desktop
