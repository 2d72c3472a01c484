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
#include <string>
#include <variant>

#include "renderer.h"

namespace ui {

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
  [[nodiscard]] bool present(const Canvas& canvas);

  // Whether frames go through shared memory (false: PutImage). Settled by
  // the first present().
  [[nodiscard]] bool sharedMemory() const;

 private:
  struct Connection;
  explicit X11Presenter(std::unique_ptr<Connection> connection);
  std::unique_ptr<Connection> connection_;
};

}  // namespace ui
