// Puts the CPU renderer's frames into an X window, on an X connection of its
// own (XCB, for the reasons x11_clipboard.h gives).
//
// Where the server is on this machine (a local socket) and offers MIT-SHM
// 1.2, the pixels go through memory shared by descriptor: a memfd, sealed
// against growing and shrinking (so that no holder can make the other's
// accesses fault), handed to the server with ShmAttachFd and closed on our
// side at once. No id names it, so no other process can attach it as it
// could a System V segment; only our mapping and the server's reach it.
// Anywhere else (a server over TCP or ssh, one without MIT-SHM 1.2, a
// memfd the system refuses, an attach or a put the server refuses) they go
// with plain PutImage requests, never through a System V segment, and then
// only the rows and columns that changed since the frame the server last
// took (and what the server reports exposed) are sent.
//
// Every buffer that holds a frame (the shared memory, the canvas drawn
// into where the pixels must be converted or are sent by PutImage, the copy
// of the frame last sent, the scratch a request is packed in) is mapped on
// its own, left out of core dumps (MADV_DONTDUMP) and locked against swap
// (mlock). Where locking is refused (RLIMIT_MEMLOCK reached) the buffer is
// used unlocked, as lib/secret's pool does: frames keep working, and a
// window that cannot be drawn would lose the key it shows. When a frame is
// smaller than the one before, the memory beyond it is zeroed; where it
// needs much less than is held (worthGivingBack, platform.h), the buffers
// are made again at its size and the old ones, wiped, go back to the
// system. wipe() zeroes them all.
//
// Frames are no larger than the screen (largestFrame()); a larger window
// shows the frame at its top left.
//
// The visual must be TrueColor of depth 24 or 32 with 8 bits a channel, RGB
// or BGR (x11_pixels.h); anything else is refused when the presenter
// opens.
//
// Every wait for the server is a ProgressWait (x11_wait.h) with a stall
// of stallLimit: the server counts as lost only when nothing has moved for
// that long. Only a real failure (an error for an attach or a put from
// shared memory) moves frames to PutImage; a late answer does not. A frame
// is put only once the one before has been answered.
//
// One thread: whoever opens a presenter uses and destroys it (the main
// thread), except interrupt(). It draws into a window it does not own;
// destroy it before the window goes.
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
  // Long enough for a server grab that a window manager or a screenshot
  // tool holds, short enough that a server gone silent ends the program
  // within half a minute.
  static constexpr std::chrono::milliseconds stallLimit{30000};

  // Connects to the display the process was started on (DISPLAY) and looks
  // at `window` (an X window id). The presenter, or a one-line reason why
  // the window cannot be drawn into (no display, a visual other than
  // TrueColor 24 or 32, no answer while nothing moved for stallLimit).
  [[nodiscard]] static std::expected<std::unique_ptr<Presenter>, std::string> open(
      std::uint32_t window);

  X11Presenter(const X11Presenter&) = delete;
  X11Presenter& operator=(const X11Presenter&) = delete;
  // Wipes and frees every buffer and closes the connection, without waiting
  // for the server (which lets go of the shared memory when the connection
  // goes).
  ~X11Presenter() override;

  // Draws the frame straight into the shared memory where frames go through
  // it and need no conversion, else into a canvas of the presenter's own,
  // and puts it at the window's top left; returns once the server has
  // answered for the pixels. When the server refuses the shared memory or a
  // put from it, this frame is drawn again and it and the rest go with
  // PutImage. An error when the connection is lost or nothing moved for
  // stallLimit; nothing (and no frame) once interrupt() has been called.
  [[nodiscard]] std::expected<void, std::string> present(ui::FrameSize size,
                                                         const Draw& draw) override;
  // Zeroes the shared memory, the canvas, the copy of the last frame and the
  // scratch; the next frame is sent whole.
  void wipe() override;
  // The screen's size.
  [[nodiscard]] ui::FrameSize largestFrame() const override;
  // Any thread: a present() that waits returns at once, and later ones put
  // nothing.
  void interrupt() override;

 private:
  struct State;
  explicit X11Presenter(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace desktop::x11
