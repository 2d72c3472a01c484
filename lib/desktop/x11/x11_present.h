// Puts the CPU renderer's frames into an X window, on an XCB connection of
// its own (XCB for the reasons x11_clipboard.h gives).
//
//  [X] MIT-SHM 1.2 by descriptor where the server is local: a memfd sealed
//      against growing and shrinking, attached with ShmAttachFd and closed
//      on our side; no id names it, so no other process can attach it
//  [X] Else PutImage (over TCP or ssh, without MIT-SHM 1.2, after a refused
//      attach or put), sending only what changed since the last frame and
//      what the server reported exposed; never a System V segment
//  [X] Every frame buffer mapped on its own, out of core dumps, locked
//      where RLIMIT_MEMLOCK allows (else used unlocked, as lib/secret's
//      pool); memory beyond a smaller frame zeroed, given back by
//      worthGivingBack (platform.h)
//  [X] Frames no larger than the screen
//  [X] Every wait a ProgressWait (x11_wait.h) with stallLimit; a frame put
//      only once the one before was answered
//  [ ] Visuals other than TrueColor 24 or 32, 8 bits a channel, RGB or BGR
//      (x11_pixels.h): refused at open
//
// The thread that opens it uses and destroys it, before the window goes;
// interrupt() from any thread.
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

  // Connects to DISPLAY for `window` (an X window id); or why it cannot be
  // drawn into (no display, the visual, no answer within stallLimit).
  [[nodiscard]] static std::expected<std::unique_ptr<Presenter>, std::string> open(
      std::uint32_t window);

  X11Presenter(const X11Presenter&) = delete;
  X11Presenter& operator=(const X11Presenter&) = delete;
  // Wipes and frees every buffer and closes the connection unwaited (the
  // server lets go of the shared memory with it).
  ~X11Presenter() override;

  // Draws into the shared memory where it needs no conversion, else a
  // canvas of its own; a refused attach or put draws this frame again, for
  // PutImage from then on.
  [[nodiscard]] std::expected<void, std::string> present(ui::FrameSize size,
                                                         const Draw& draw) override;
  void wipe() override;
  [[nodiscard]] ui::FrameSize largestFrame() const override;  // the screen's size
  void interrupt() override;

 private:
  struct State;
  explicit X11Presenter(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace desktop::x11
