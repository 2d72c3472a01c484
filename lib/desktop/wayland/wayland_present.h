// Puts the CPU renderer's frames into a Wayland surface through wl_shm.
//
//  [X] Two buffers, each a memfd sealed against shrinking, growing and
//      further seals, mapped once, out of core dumps, locked where
//      RLIMIT_MEMLOCK allows (else unlocked, as lib/secret's pool); the
//      descriptor closed on our side once the compositor has it
//  [X] A frame drawn only into a buffer the compositor released
//      (wayland_buffers.h); a frame that draws what is shown is committed
//      again without a buffer (presentAgain)
//  [X] Memory zeroed before it goes; a buffer a larger frame took given
//      back once released, frame due or not; frames no larger than the
//      outputs show (largestFrame)
//  [X] XRGB8888 as drawn, opaque; only the rows that changed are damaged;
//      our own title bar's rows first where the window has one
//  [X] Paced by frame callbacks, each waited for at most frameWait (a
//      hidden window gets none); present() returns once a sync after the
//      commit is answered; a compositor silent for stallLimit is lost
//  [X] Its own event queue: its waits hand over nothing of the window's
//      input (a buffer given back at its release moves to the default
//      queue, whose dispatch hands the release on)
//
// Main thread only, except interrupt(); destroy it before the window.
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

  // Before the window's first configure, puts nothing (the configure asks
  // for a frame).
  [[nodiscard]] std::expected<void, std::string> present(ui::FrameSize size,
                                                         const Draw& draw) override;
  // Spares the buffer shown, which the compositor may read again: it holds
  // the frame just put, without the closed dialog.
  void wipe() override;
  // A commit without a buffer (answering a configure acknowledged since)
  // where the one shown holds the frame at the same size, bar and scale.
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
