// Where a window of the widget layer is drawn, on any platform: the Dear
// ImGui context with the fonts and style at the window's scale, the
// textures the renderer reads, and the steps the shell takes with them (a
// frame, a change of scale, the minimum size that follows the open
// dialogs). The shell's loop (shell.cpp) and the headless driver
// (null/headless.h) both take these steps, so the tests run the code the
// program runs.
//
// One Stage at a time: it owns the process's ImGui context from
// construction to destruction (ImGui keeps the current context in a global).
// Main thread only.
#pragma once

#include <imgui.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "desktop/platform.h"
#include "ui/style.h"
#include "ui/textures.h"
#include "ui/window.h"

namespace desktop {

// Where a stage reads the time a frame was presented: the Clock, or a
// test's own time.
using TimeSource = std::function<ui::Clock::time_point()>;

class Stage {
 public:
  // A context that writes nothing to disk, with the fonts, style and font
  // texture at `scale` (usableScale() of what the platform reports). Reads
  // the time of each presentation from `clock`.
  Stage(float scale, ui::Variant variant, TimeSource clock = ui::Clock::now);
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;
  ~Stage();

  [[nodiscard]] const ui::Style& style() const { return style_; }
  [[nodiscard]] const ui::Textures& textures() const { return textures_; }
  void setVariant(ui::Variant variant) { ui::applyVariant(style_, variant); }

  // Fonts, style and the font texture made again at `scale`. The platform
  // window keeps its size in units, so that it looks as it did, only
  // sharper or coarser; its minimum size follows (followMinimumSize).
  void changeScale(float scale, PlatformWindow& surface, const ui::Window& window);
  // The same, for a stage without a platform window.
  void changeScale(float scale);

  // Keeps the platform window's size limits at `window`'s minimum size,
  // which grows while dialogs are open and shrinks back when they close,
  // and the window at least that large. Asks the platform only when the
  // minimum has changed.
  void followMinimumSize(PlatformWindow& surface, const ui::Window& window);

  // One frame of `window` at `size` pixels and time `now`: input handled,
  // laid out, drawn into ImGui's draw data and, given a presenter, rendered
  // into its memory and put on screen. Once the presenter has returned, the
  // window is told the frame is on screen at the clock's time then, so that
  // the new-dialog guard counts from there however long the present took;
  // without a presenter (the headless driver) the frame is on screen at
  // `now`, as it is drawn. Textures no frame drew since are
  // dropped. When the frame has fewer dialogs open than the one before, the
  // presenter's buffers are wiped once it has been put on screen, so that
  // no pixel of a closed dialog (a key among them) stays in them. An error
  // when the presenter no longer takes frames.
  [[nodiscard]] std::expected<void, std::string> frame(ui::Window& window, ui::Size size,
                                                       ui::Clock::time_point now,
                                                       Presenter* presenter);
  // The draw data of the last frame.
  [[nodiscard]] const ImDrawData& drawData() const;

 private:
  ImGuiContext* context_;
  TimeSource clock_;
  ui::Style style_;
  ui::Textures textures_;
  std::optional<ui::Clock::time_point> lastFrame_;
  std::size_t dialogsLastFrame_ = 0;  // dialogs open in the last frame
  int minimumWidth_ = 0;  // the size limits last set, in coordinates
  int minimumHeight_ = 0;
};

}  // namespace desktop
