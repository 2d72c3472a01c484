// Runs windows of the widget layer without a display: an ImGui context with
// the real fonts, theme and pictures, frames drawn into ImGui's draw data and
// rendered into pixels on request, as the application renders them. Tests and soak runs drive the same code paths as the GLFW
// application, input included. Time stands still unless a test moves it
// with advance(), so what depends on time (the new-dialog guard) is exact.
//
// One Headless at a time; it owns its ImGui context. Main thread only.
#pragma once

#include <imgui.h>

#include "renderer.h"
#include "style.h"
#include "textures.h"
#include "window.h"

namespace ui {

class Headless {
 public:
  explicit Headless(float scale = 1, Variant variant = Variant::Light);
  Headless(const Headless&) = delete;
  Headless& operator=(const Headless&) = delete;
  ~Headless();

  [[nodiscard]] const Style& style() const { return style_; }
  void setVariant(Variant variant) { applyVariant(style_, variant); }
  // Rebuilds the fonts and the style at `scale`, as the application does
  // when the window's content scale changes.
  void setScale(float scale);

  // One frame of `window` at `size` pixels, then the actions it queued and
  // the work posted to it (a clipboard's answers: a test's clipboard
  // answers when the test says, and the answer shows from the frame after).
  // Returns whether any of it ran.
  bool frame(Window& window, Size size);
  // Moves the time the next frames see.
  void advance(Clock::duration by) { now_ += by; }
  // The draw data of the last frame.
  [[nodiscard]] const ImDrawData& drawData() const;
  // The last frame's pixels, drawn by the CPU renderer.
  [[nodiscard]] Canvas pixels() const;
  // The textures the last frame's draw data names.
  [[nodiscard]] const Textures& textures() const { return textures_; }

  // Presses and releases the pointer in the middle of `button` (laid out by
  // an earlier frame), then runs one frame.
  bool click(Window& window, const Button& button, Size size);

 private:
  ImGuiContext* context_;
  Style style_;
  Textures textures_;
  Clock::time_point now_;
};

}  // namespace ui
