// Where a window of the widget layer is drawn, on any platform: the Dear
// ImGui context with the fonts and style at the window's scale, the
// textures the renderer reads, and the steps the shell takes with them (a
// frame, a change of scale, the minimum size that follows the open
// dialogs). The loop (loop.h) takes these steps, in the shell and in the
// headless driver alike, so the tests run the code the program runs.
//
// ImGui's memory: from construction to destruction every allocation ImGui
// makes goes through the Stage's hooks (ImGui::SetAllocatorFunctions), and
// every block is wiped when ImGui frees it. While the fonts are built (at
// construction and on a change of scale) the blocks come from the heap: the
// font atlas and its building buffers hold nothing of a key, and the atlas
// alone (0.5 MiB at 1x, 2 MiB at 3x, 4 MiB at 4x) would take much of the
// locked memory an ordinary user may have (RLIMIT_MEMLOCK, 8 MiB on
// Debian), which the frame's pixels need too. Everything else ImGui
// allocates (about 70 KiB at any scale), its draw lists among them, is in
// the secret pool (secret.h): locked and
// left out of core dumps where the kernel allows it, else unlocked; and
// where the pool can map no pages, on the heap, still wiped on free. Memory
// that cannot be had at all ends the process (abort) after the line
// "<program>: out of memory" on standard error: ImGui cannot go on without
// it.
//
// One Stage at a time: it owns the process's ImGui context and allocator
// hooks from construction to destruction (ImGui keeps both in globals) and
// puts the hooks it found back when it goes. Main thread only.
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

  // Fonts, style and the font texture made again at `scale`. The platform
  // window keeps its size in units, so that it looks as it did, only
  // sharper or coarser; its minimum size follows (followMinimumSize). A
  // platform whose pixels per coordinate change with the scale (Wayland)
  // has changed them already when it reports the scale: the size is
  // converted from the pixels per coordinate at the stage's last scale.
  void changeScale(float scale, PlatformWindow& surface, const ui::Window& window);
  // The same, for a stage without a platform window.
  void changeScale(float scale);

  // Keeps the platform window's size limits at `window`'s minimum size,
  // which grows while dialogs are open and shrinks back when they close,
  // and the window at least that large. Asks the platform only when the
  // minimum has changed.
  void followMinimumSize(PlatformWindow& surface, const ui::Window& window);

  // One frame of `window` at `size` pixels and time `now`: input handled,
  // laid out, drawn into ImGui's draw data, rendered into the presenter's
  // memory and put on screen. Once the presenter has returned, the window
  // is told the frame is on screen at the clock's time then, so that the
  // new-dialog guard counts from there however long the present took. A
  // frame whose draw data are those of the frame
  // the presenter took last, with the same textures, is not rendered: the
  // presenter is asked to put that frame again (presentAgain), and renders
  // it only where it cannot. Textures no frame drew since are
  // dropped. When the frame has fewer dialogs open than the one before, the
  // presenter's buffers are wiped once it has been put on screen, and so is
  // whatever ImGui's draw lists hold beyond this frame's draw data, so that
  // no pixel or glyph of a closed dialog (a key among them) stays in them.
  // With `bar`, the window's own title bar (ui/titlebar.h) is drawn above
  // the frame, as wide as `size`, in the same present(): the presenter is
  // given `bar->rows` more rows, the bar's first.
  // An error when the presenter no longer takes frames.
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
