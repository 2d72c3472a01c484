// Runs windows of the widget layer without a display, on the null platform
// (null_window.h): the shell's own steps (stage.h) with the real fonts,
// theme and pictures, frames drawn into ImGui's draw data and rendered into
// pixels on request, as the program renders them. Tests and soak runs
// drive the code paths the program runs, input included. Time stands still
// unless a test moves it with advance(), so what depends on time (the
// new-dialog guard) is exact: a test stamps its input with now(), and a
// frame is on screen at the time it is drawn, or, through a presenter of
// the test's (setPresenter), at the time that presenter returns, which may
// have moved the time meanwhile as a slow display would.
//
// One Headless at a time; it owns the ImGui context. Main thread only.
#pragma once

#include <imgui.h>

#include "desktop/null/null_window.h"
#include "desktop/stage.h"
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

  [[nodiscard]] const ui::Style& style() const { return stage_.style(); }
  void setVariant(ui::Variant variant) { stage_.setVariant(variant); }
  // Rebuilds the fonts and the style at `scale`, as the shell does when the
  // window's content scale changes.
  void setScale(float scale) { stage_.changeScale(scale); }
  // The same with the platform window, as the shell does it: the window
  // keeps its size in units and its minimum size follows `window`'s.
  void setScale(float scale, ui::Window& window) { stage_.changeScale(scale, surface_, window); }

  // One frame of `window` at `size` pixels, then the actions it queued and
  // the work posted to it (a clipboard's answers: a test's clipboard
  // answers when the test says, and the answer shows from the frame after),
  // and the minimum size they call for. Returns whether any of it ran.
  bool frame(ui::Window& window, ui::Size size);
  // Moves the time the next frames see.
  void advance(ui::Clock::duration by) { now_ += by; }
  // The time now, which input arriving now is stamped with.
  [[nodiscard]] ui::Clock::time_point now() const { return now_; }
  // Puts the next frames through `presenter` (not owned; nullptr: none),
  // so that a test can see what a present that takes time does. It is
  // called as the shell calls a platform's; an error it returns is the
  // test's own and changes nothing here.
  void setPresenter(Presenter* presenter) { presenter_ = presenter; }
  // The draw data of the last frame.
  [[nodiscard]] const ImDrawData& drawData() const { return stage_.drawData(); }
  // The last frame's pixels, drawn by the CPU renderer.
  [[nodiscard]] ui::Canvas pixels() const;
  // The textures the last frame's draw data names.
  [[nodiscard]] const ui::Textures& textures() const { return stage_.textures(); }
  // The null platform's window, as the shell's steps left it.
  [[nodiscard]] const NullWindow& surface() const { return surface_; }

  // Presses and releases the pointer in the middle of `button` (laid out by
  // an earlier frame), then runs one frame.
  // Both arrive now().
  bool click(ui::Window& window, const ui::Button& button, ui::Size size);

 private:
  Stage stage_;
  NullWindow surface_;
  ui::Clock::time_point now_;
  Presenter* presenter_ = nullptr;
};

}  // namespace desktop
