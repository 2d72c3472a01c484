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
#include <memory>
#include <span>
#include <string>
#include <variant>

#include "ui/renderer.h"

namespace desktop::x11 {

class X11Presenter {
 public:
  static constexpr std::chrono::milliseconds serverTimeout{5000};

  // Connects to the display the process was started on (DISPLAY) and looks
  // at `window` (an X window id). Returns the presenter, or a one-line
  // reason why the window cannot be drawn into (no display, a visual other
  // than TrueColor 24 or 32, no answer in time).
  [[nodiscard]] static std::variant<std::unique_ptr<X11Presenter>, std::string> open(
      std::uint32_t window);

  X11Presenter(const X11Presenter&) = delete;
  X11Presenter& operator=(const X11Presenter&) = delete;
  // Detaches and frees the shared segment and closes the connection.
  ~X11Presenter();

  // Puts `canvas` at the window's top left and waits until the server has
  // taken the pixels. Returns false when the connection is lost or the
  // server did not answer in time; the presenter is then of no further use.
  [[nodiscard]] bool present(const ui::Canvas& canvas);

  // The shared segment, grown to hold a frame of `width` x `height` pixels,
  // for drawing the frame in place and putting it with presentInPlace(), so
  // that no copy of the frame is kept beside it. Empty where frames do not
  // go through shared memory (PutImage, a server of the other byte order, a
  // segment the system or the server refuses): draw into a Canvas and call
  // present() instead. Valid until the next call of either; settles the
  // choice as present() does.
  [[nodiscard]] std::span<std::uint32_t> frameMemory(int width, int height);

  // Puts the `width` x `height` frame drawn into frameMemory() at the
  // window's top left and waits as present() does. Returns false when the
  // connection is lost or the server did not answer in time. When the put
  // from the segment fails, frames go with PutImage from then on:
  // sharedMemory() turns false and this frame is to be drawn again into a
  // Canvas for present().
  [[nodiscard]] bool presentInPlace(int width, int height);

  // Whether frames go through shared memory (false: PutImage). Settled by
  // the first present() or frameMemory().
  [[nodiscard]] bool sharedMemory() const;

 private:
  struct Connection;
  explicit X11Presenter(std::unique_ptr<Connection> connection);
  std::unique_ptr<Connection> connection_;
};

}  // namespace desktop::x11
