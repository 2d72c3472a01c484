// Where a window of the widget layer is drawn, on any platform: the Dear
// ImGui context with the fonts and style at the window's scale, the
// textures the renderer reads, and the steps of a frame, a change of scale
// and the minimum size that the loop (loop.h) takes.
//
// ImGui's memory goes through the Stage's hooks, every block wiped when
// freed. The fonts' blocks come from the heap (the atlas holds nothing of a
// key and alone would take much of an ordinary user's 8 MiB of locked
// memory, which the frames need too); the rest (about 70 KiB, the draw
// lists among it) from the secret pool (secret.h). Memory that cannot be
// had at all ends the process (abort) after "<program>: out of memory".
//
// One Stage at a time: it owns the process's ImGui context and allocator
// hooks (ImGui keeps both in globals) and puts back the hooks it found.
// Main thread only.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "desktop/platform.h"
#include "secret/blocks.h"
#include "ui/style.h"
#include "ui/textures.h"
#include "ui/titlebar.h"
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

  // Fonts, style and the font texture made again at `scale`; the window
  // keeps its size in units (looks as it did, sharper or coarser) and its
  // minimum size follows. Where pixels per coordinate change with the
  // scale (Wayland) they have already: the size is converted from those at
  // the stage's last scale.
  void changeScale(float scale, PlatformWindow& surface, const ui::Window& window);
  // The same, for a stage without a platform window.
  void changeScale(float scale);

  // Keeps the window's size limits at `window`'s minimum size (which grows
  // with the dialogs open) and the window at least that large; asks the
  // platform only on a change.
  void followMinimumSize(PlatformWindow& surface, const ui::Window& window);

  // One frame of `window` at `size` pixels and time `now`, laid out, drawn,
  // rendered and put through `presenter`; the window is told it is on
  // screen at the clock's time once the presenter returns, so the
  // new-dialog guard counts from there. Draw data equal to the frame put
  // last go through presentAgain(). With fewer dialogs than the frame
  // before, the presenter's buffers and the draw lists beyond this frame
  // are wiped once it is on screen: nothing of a closed dialog stays. With
  // `bar`, the window's own title bar is drawn in `bar->rows` rows above.
  // An error when the presenter takes no more frames.
  [[nodiscard]] std::expected<void, std::string> frame(
      ui::Window& window, ui::Size size, ui::Clock::time_point now, Presenter& presenter,
      const std::optional<ui::TitleBar>& bar = std::nullopt);
  // The draw data of the last frame.
  [[nodiscard]] const ImDrawData& drawData() const;

  // The bytes ImGui holds now, in the secret pool and on the heap.
  [[nodiscard]] static secret::Blocks::Usage imguiMemoryHeld();

 private:
  void wipeUnusedDrawMemory();
  // `bar` laid out in a draw list of its own, `width` pixels wide.
  const ImDrawData& titleBarFrame(const ui::TitleBar& bar, float width);
  // Puts the draw data, with `bar`'s rows above it where there is a bar,
  // through `presenter`, again or rendered.
  [[nodiscard]] std::expected<void, std::string> put(Presenter& presenter, const ImDrawData& data,
                                                     const ImDrawData* bar);

  ImGuiContext* context_;
  TimeSource clock_;
  ui::Style style_;
  ui::Textures textures_;
  ImDrawList* titleBarList_ = nullptr;  // made at the first bar, ImGui's memory
  ImDrawData titleBarData_;
  std::optional<ui::Clock::time_point> lastFrame_;
  std::size_t dialogsLastFrame_ = 0;  // dialogs open in the last frame
  int minimumWidth_ = 0;  // the size limits last set, in coordinates
  int minimumHeight_ = 0;
  float pixelsPerCoordinate_ = 0;  // the surface's when the scale was last followed, or 0
  // What the frame the presenter took last drew (fingerprint of its draw
  // data); none before the first, and after the font atlas is made again
  // under the same texture.
  std::optional<std::uint64_t> lastPut_;
};

}  // namespace desktop
