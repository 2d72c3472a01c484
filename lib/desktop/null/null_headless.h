// Runs windows of the widget layer without a display: the shell's loop
// (loop.h) turned on the null platform (null_platform.h), with the real
// fonts, theme and pictures, so that tests and soak runs drive the code
// paths the program runs, input included. Time stands still unless a test
// moves it with advance(), so what depends on time (the new-dialog guard,
// the damage interval) is exact: a test stamps its input with now(), and a
// frame is on screen at the time its present returns, which a hook of the
// test's (NullPresenter::whilePresenting) may have moved, as a slow display
// would.
//
// The null presenter draws no pixels here unless a test turns drawsPixels
// on: the tests read frames through their draw data, and pixels() renders
// the last one on request.
//
// One Headless at a time; it owns the ImGui context. It drives one window
// at a time: the one last given to frame() or loop(), with a loop, a null
// window and a presenter of its own, made when it is first given. Main
// thread only.
#pragma once

#include <imgui.h>

#include <functional>
#include <memory>

#include "desktop/accessibility.h"
#include "desktop/loop.h"
#include "desktop/null/null_present.h"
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
  ~Headless();

  [[nodiscard]] const ui::Style& style() const { return stage_.style(); }
  // The desktop's preference changes to `variant`; the style follows at once.
  void setVariant(ui::Variant variant);
  // Rebuilds the fonts and the style at `scale`, as the shell does when the
  // window's content scale changes.
  void setScale(float scale) { stage_.changeScale(scale); }
  // The same with the platform window, as the shell does it: the window
  // keeps its size in units and its minimum size follows `window`'s.
  void setScale(float scale, ui::Window& window);

  // One turn of `window`'s loop with a frame due, at `size` pixels: the
  // frame, then the actions it queued and the work posted to it (a
  // clipboard's answers: a test's clipboard answers when the test says, and
  // the answer shows from the frame after), and the minimum size they call
  // for. Returns whether any of it ran. A presenter's error (a test's hook)
  // is the test's own and changes nothing here.
  bool frame(ui::Window& window, ui::Size size);
  // `window`'s loop, to turn as the shell does.
  [[nodiscard]] Loop& loop(ui::Window& window);
  // The null window and presenter of the window driven last (by frame(),
  // loop() or setScale()).
  [[nodiscard]] null::NullWindow& surface();
  [[nodiscard]] null::NullPresenter& presenter();
  // What a loop starts after its first frame; none: no bridge.
  std::function<std::unique_ptr<AccessibilityBridge>()> startAccessibility;

  // Moves the time the next frames see.
  void advance(ui::Clock::duration by) { now_ += by; }
  // The time now, which input arriving now is stamped with.
  [[nodiscard]] ui::Clock::time_point now() const { return now_; }
  // The draw data of the last frame.
  [[nodiscard]] const ImDrawData& drawData() const { return stage_.drawData(); }
  // The last frame's pixels, drawn by the CPU renderer.
  [[nodiscard]] ui::Canvas pixels() const;
  // The textures the last frame's draw data names.
  [[nodiscard]] const ui::Textures& textures() const { return stage_.textures(); }

  // Presses and releases the pointer in the middle of `button` (laid out by
  // an earlier frame), then runs one frame.
  // Both arrive now().
  bool click(ui::Window& window, const ui::Button& button, ui::Size size);

 private:
  struct Driven;
  Driven& drive(ui::Window& window);

  ui::Clock::time_point now_;
  ui::Variant variant_;
  Stage stage_;
  std::unique_ptr<Platform> platform_;
  std::unique_ptr<Driven> driven_;
};

}  // namespace desktop
