// Puts the CPU renderer's frames into an X window, on an X connection of its
// own (XCB, for the reasons x11_clipboard.h gives).
//
// Where the server is on this machine (a local socket) and offers MIT-SHM,
// the pixels go through a shared memory segment: private to the user (mode
// 0600), marked for removal as soon as the server has attached it, so that
// it goes with the last process that holds it, and detached when the
// presenter is destroyed. Anywhere else (a server over TCP or ssh, one
// without MIT-SHM, a segment the system refuses) they go with plain
// PutImage requests, in pieces below the server's request size limit.
//
// The window's visual must be TrueColor of depth 24 or 32 with 8 bits a
// channel, as ours are (0xAARRGGBB pixels); anything else is refused when
// the presenter opens.
//
// Every wait on the server is bounded by serverTimeout; a server that does
// not answer within it counts as lost.
//
// One thread: whoever opens a presenter uses and destroys it (the main
// thread). It draws into a window it does not own; destroy it before the
// window goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "desktop/platform.h"
#include "ui/renderer.h"

namespace desktop::x11 {

class X11Presenter final : public Presenter {
 public:
  static constexpr std::chrono::milliseconds serverTimeout{5000};

  // Connects to the display the process was started on (DISPLAY) and looks
  // at `window` (an X window id). The presenter, or a one-line reason why
  // the window cannot be drawn into (no display, a visual other than
  // TrueColor 24 or 32, no answer in time).
  [[nodiscard]] static std::expected<std::unique_ptr<Presenter>, std::string> open(
      std::uint32_t window);

  X11Presenter(const X11Presenter&) = delete;
  X11Presenter& operator=(const X11Presenter&) = delete;
  // Detaches and frees the shared segment and closes the connection.
  ~X11Presenter() override;

  // Draws the frame straight into the shared segment where frames go
  // through one, else into a canvas of the presenter's own, and puts it at
  // the window's top left; returns once the server has taken the pixels.
  // When the put from the segment fails, this frame is drawn again and it
  // and the rest go with PutImage. An error when the connection is lost or
  // the server did not answer in time.
  [[nodiscard]] std::expected<void, std::string> present(ui::FrameSize size,
                                                         const Draw& draw) override;
  // Zeroes the shared segment, the canvas and the PutImage scratch.
  void wipe() override;

 private:
  struct Connection;
  explicit X11Presenter(std::unique_ptr<Connection> connection);

  // Puts `canvas` and waits until the server has taken the pixels. False
  // when the connection is lost or the server did not answer in time.
  [[nodiscard]] bool presentCanvas(const ui::Canvas& canvas);
  // The shared segment, grown to hold a `width` x `height` frame; empty
  // where frames do not go through shared memory (PutImage, a server of the
  // other byte order, a segment the system or the server refuses). Settles
  // the choice as presentCanvas() does.
  [[nodiscard]] std::span<std::uint32_t> frameMemory(int width, int height);
  // Puts the frame drawn into frameMemory(); false when the connection is
  // lost. A put that fails moves frames to PutImage (sharing() false).
  [[nodiscard]] bool presentInPlace(int width, int height);
  [[nodiscard]] bool sharing() const;

  std::unique_ptr<Connection> connection_;
  ui::Canvas canvas_;  // reused from frame to frame, where frames are not drawn in place
};

}  // namespace desktop::x11
