// The seam between the shell and a platform, as GLFW's platform table and
// Dear ImGui's backends have it: the shell knows these interfaces and
// nothing of the libraries behind them. openPlatform() (platforms.cpp)
// chooses one at start; each lives in its own folder beneath this one and
// alone includes its libraries. The null platform (null/), never chosen,
// is the one the tests run the loop on.
//
// "Coordinates" are the window system's; "pixels" the framebuffer's, which
// the widget layer lays out in (pixelsPerCoordinate() converts). Main
// thread only but where a call says otherwise. Errors are one line in
// plain words, without the shell's "cannot open a window: ".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "ui/accessible.h"
#include "ui/renderer.h"
#include "ui/titlebar.h"
#include "ui/window.h"

namespace desktop {

// What a platform tells the shell about its window, from within
// PlatformWindow::dispatch().
//
// The input-time rule, which every platform keeps: presses and keys carry
// `at`, when they arrived, on ui::Clock, never later than they reached the
// process (the new-dialog guard of ui/window.h judges them by it, not by
// when a frame handles them), so input that waited while a dialog was put
// on screen never counts as having come after it was there.
class Events {
 public:
  virtual ~Events() = default;
  // The pointer, in pixels from the window's top left.
  virtual void pointerMoved(float x, float y) = 0;
  virtual void pointerPressed(float x, float y, ui::Clock::time_point at) = 0;
  virtual void pointerReleased(float x, float y, ui::Clock::time_point at) = 0;
  // A key the widget layer knows, pressed or repeated.
  virtual void keyPressed(ui::Key key, bool shift, ui::Clock::time_point at) = 0;
  // The window's content scale as the desktop reports it (1 for 96 dpi).
  virtual void scaleReported(float scale) = 0;
  // Something shown is out of date (exposed, resized, moved, focus).
  virtual void damaged() = 0;
  // The user or the window manager asked the window to close.
  virtual void closeRequested() = 0;
};

// Every presenter's rule for giving memory back: a buffer of `held` bytes
// is made again at a frame's `needed` once that is less than half of it and
// at least 1 MiB would go.
[[nodiscard]] constexpr bool worthGivingBack(std::size_t held, std::size_t needed) {
  return held / 2 > needed && held - needed >= std::size_t{1} << 20;
}

// Puts frames into one window; destroyed before the window goes.
class Presenter {
 public:
  // Draws a frame into the memory it is given: width x height pixels,
  // 0xAARRGGBB, rows top to bottom with no padding.
  using Draw = std::function<void(std::span<std::uint32_t> pixels)>;

  virtual ~Presenter() = default;
  // Puts a `size` frame (at most largestFrame()) at the window's top left:
  // calls `draw` with memory of its choosing (again when the first could
  // not be put) and returns once the display has taken the pixels. An
  // error when the display takes no more frames. After interrupt(),
  // returns at once and puts nothing.
  [[nodiscard]] virtual std::expected<void, std::string> present(ui::FrameSize size,
                                                                 const Draw& draw) = 0;
  // The largest frame present() takes (what the screens show): a larger
  // window shows a frame of this size at its top left.
  [[nodiscard]] virtual ui::FrameSize largestFrame() const = 0;
  // Any thread: ends a present() that waits, and later ones put nothing.
  virtual void interrupt() = 0;
  // Clears every buffer that held a frame's pixels (the display's and its
  // own), so no pixel of a frame that has gone stays in memory; the screen
  // does not change, and the next present() draws the whole frame.
  virtual void wipe() = 0;
  // The frame due has the pixels present() put last, at `size`. Where the
  // display still shows it, puts it again without drawing: true (after
  // interrupt(), putting nothing). False where the pixels may be lost (X11
  // on an exposure): the caller then present()s it.
  [[nodiscard]] virtual std::expected<bool, std::string> presentAgain(ui::FrameSize /*size*/) {
    return false;
  }
};

// A top-level window of a platform, made hidden by Platform::openWindow().
class PlatformWindow {
 public:
  virtual ~PlatformWindow() = default;

  // Puts the window on screen.
  virtual void show() = 0;
  // Hands the events that have come to the window's Events; with none,
  // waits for one or for wake(), at most `limit`.
  virtual void dispatch(std::chrono::milliseconds limit) = 0;
  // Any thread: ends a dispatch() that waits, or the next one.
  virtual void wake() = 0;

  // The framebuffer's size in pixels; 0 x 0 while minimised.
  [[nodiscard]] virtual ui::Size framebufferSize() const = 0;
  // The window's content size in coordinates, and a request to change it.
  [[nodiscard]] virtual ui::Size size() const = 0;
  virtual void resize(int width, int height) = 0;
  // Framebuffer pixels per coordinate (1 on X11; the scale on Wayland,
  // where coordinates are the surface's).
  [[nodiscard]] virtual float pixelsPerCoordinate() const = 0;
  // The smallest size, in coordinates, the user may make the window.
  virtual void setMinimumSize(int width, int height) = 0;
  // Where the window is on the screen, for assistive technologies.
  [[nodiscard]] virtual ui::Placement placement() const = 0;
  // The title bar the window draws itself where the window system draws
  // none: its rows go above the framebufferSize() frame, in the same
  // present(). Its title lives as long as the window.
  [[nodiscard]] virtual std::optional<ui::TitleBar> ownTitleBar() const { return std::nullopt; }

  // The presenter for this window's frames, or why there is none.
  [[nodiscard]] virtual std::expected<std::unique_ptr<Presenter>, std::string> makePresenter() = 0;
  // The desktop's clipboard, owned by the program, or why there is none.
  // It may outlive the window and the platform (a plain text may be
  // handed over when it goes).
  [[nodiscard]] virtual std::expected<std::unique_ptr<ui::Clipboard>, std::string>
  makeClipboard() = 0;
};

// What the shell asks of a new window.
struct WindowRequest {
  std::string title;
  ui::Size size;  // pixels at the scale contentScale() gave
  bool centred = false;
  // shell.h: DesktopIdentity; the images outlive the call.
  std::string className;
  std::string instanceName;
  std::span<const std::span<const std::uint8_t>> iconPngs;
};

// A connection to a window system; destroyed after every window it made.
class Platform {
 public:
  virtual ~Platform() = default;
  // The content scale of the screen a new window opens on (1 for 96 dpi).
  [[nodiscard]] virtual float contentScale() const = 0;
  // A hidden window of `request`, never smaller than its size, its events
  // to `events` (which outlives it); or why none can be made.
  [[nodiscard]] virtual std::expected<std::unique_ptr<PlatformWindow>, std::string> openWindow(
      const WindowRequest& request, Events& events) = 0;
};

// The first platform of the table (platforms.cpp) that opens; else every
// platform's reason in that order, in one line, separated by "; ".
[[nodiscard]] std::expected<std::unique_ptr<Platform>, std::string> openPlatform();

}  // namespace desktop
