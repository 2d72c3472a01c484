// Puts the CPU renderer's frames into a Wayland surface through wl_shm.
//
// Two buffers, each a memfd of its own, sized and then sealed against
// shrinking, growing and further seals (so that neither we nor the
// compositor can make the other's accesses fault), mapped once, left out of
// core dumps (MADV_DONTDUMP) and locked against swap (mlock; where that is
// refused, RLIMIT_MEMLOCK reached, used unlocked, as lib/secret's pool
// does). The descriptor goes to the compositor with the pool and is closed
// on our side at once: no name reaches the memory, only our mapping and
// the compositor's. A frame is drawn into a buffer the compositor has
// released (BufferSlots, wayland_buffers.h); when it holds both, present()
// waits for a release. A buffer made for a larger frame than the one shown
// goes back to the system once the compositor lets go of it, whether a
// frame is due or not (afterShown, wayland_buffers.h). Memory that goes (a
// buffer made again at another size or given back, the presenter
// destroyed) is zeroed first. A frame that draws what
// the window shows is not drawn at all (presentAgain), so that a window
// whose frames have not changed since the first holds one buffer.
//
// Pixels: the renderer's 0xAARRGGBB is WL_SHM_FORMAT_XRGB8888 in memory,
// as drawn; the window is opaque. Where the window has a title bar of its
// own (SurfaceState::top), the frames it is given have the bar's rows
// first (Stage draws them), and the surface is that much taller than the
// content. Only the
// rows that differ from the frame shown before are damaged (damage_buffer,
// in bands), the whole frame when that frame is not known.
//
// Pacing: each commit asks for a frame callback, and a frame waits at most
// frameWait for the one before to be shown, so that frames never come
// faster than the compositor shows them while a hidden window (which gets
// no callbacks) is still drawn. present() returns once the compositor has
// taken the frame: the commit sent and a wl_display.sync after it answered,
// so that it has handled the commit (the buffer before it is no longer
// what the window shows). The presenter's objects are on an event queue of
// its own: its waits hand over nothing of the window's input. Only a
// buffer that goes at its release moves to the default queue, whose
// dispatch (the window's) hands the release on while no frame is drawn.
//
// A compositor that answers nothing for stallLimit counts as lost.
//
// Main thread only, except interrupt(). Draws into a surface it does not
// own: destroy it before the window.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "desktop/platform.h"
#include "desktop/wayland/wayland_connection.h"

struct wp_viewport;

namespace desktop::wayland {

// What the presenter reads of its window's surface; the window keeps it.
struct SurfaceState {
  wl_surface* surface = nullptr;
  wp_viewport* viewport = nullptr;  // where the frames are drawn at a fractional scale
  bool configured = false;          // the first configure was acknowledged
  int width = 0;                    // the content's size, in coordinates
  int height = 0;
  int top = 0;          // our own title bar above the content, in coordinates; 0 without
  int bufferScale = 1;                     // the integer scale
  std::optional<std::uint32_t> preferred;  // the fractional scale, in 120ths

  // The scale frames are drawn at (wayland_scale.h: drawingScale).
  [[nodiscard]] float scale() const;
  // The rows of pixels of the title bar at that scale.
  [[nodiscard]] int topRows() const;
};

class WaylandPresenter final : public Presenter {
 public:
  static constexpr std::chrono::milliseconds stallLimit{30000};
  static constexpr std::chrono::milliseconds frameWait{50};

  // The presenter for `surface`, or why there is none (no eventfd).
  [[nodiscard]] static std::expected<std::unique_ptr<Presenter>, std::string> open(
      std::shared_ptr<Connection> connection, const SurfaceState& surface);

  WaylandPresenter(const WaylandPresenter&) = delete;
  WaylandPresenter& operator=(const WaylandPresenter&) = delete;
  // Zeroes and frees the buffers.
  ~WaylandPresenter() override;

  // Draws the frame into a free buffer and commits it with the surface's
  // scale; returns once the compositor has handled the commit. Before the
  // window's first configure it puts nothing (the configure asks for a
  // frame). An error when the connection broke or the compositor took
  // nothing for stallLimit; nothing (and no frame) after interrupt().
  [[nodiscard]] std::expected<void, std::string> present(ui::FrameSize size,
                                                         const Draw& draw) override;
  // Zeroes every buffer that holds a frame but the one the window shows
  // now, which the compositor may read again to draw the screen: it holds
  // the frame just put, the one on screen (the wipe comes after the frame
  // that went without the closed dialog). The next frame is damaged whole.
  void wipe() override;
  // Commits again without attaching a buffer, so that the surface keeps
  // the one it shows (and a configure acknowledged since is answered),
  // when that buffer still holds the frame and would be put as it was: the
  // same size, title bar and scale. Nothing is drawn, no second buffer made
  // or touched. Returns once the compositor has handled the commit; false
  // (present() then) in any other case, and before the first configure.
  [[nodiscard]] std::expected<bool, std::string> presentAgain(ui::FrameSize size) override;
  // What the outputs show at the scale frames are drawn at
  // (wayland_scale.h: largestFrame), at most `ceiling`: a scale far beyond
  // the outputs' costs no more memory than they show.
  static constexpr ui::FrameSize ceiling{8192, 8192};
  [[nodiscard]] ui::FrameSize largestFrame() const override;
  void interrupt() override;

  struct Buffers;

 private:
  explicit WaylandPresenter(std::unique_ptr<Buffers> buffers);
  std::unique_ptr<Buffers> buffers_;
};

}  // namespace desktop::wayland
