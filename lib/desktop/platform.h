// The seam between the shell (shell.h: the loop, the first-frame order, the
// stop) and a platform: what a platform implements so that the shell can
// show a window of the widget layer on it. Modelled on GLFW's table of
// platforms chosen at start and on Dear ImGui's split of platform and
// renderer backends: the shell knows these interfaces and nothing of the
// libraries behind them.
//
// A platform is chosen once, at start, by openPlatform() (platforms.cpp);
// each platform lives in a folder of its own beneath this one (wayland/,
// x11/) and is the only code that includes its libraries' headers. The null
// platform (null/null_platform.h), never chosen, is the one the tests and
// the headless driver run the shell's loop on.
//
// Units: sizes and positions in "coordinates" are the window system's
// (screen coordinates); in "pixels" they are the framebuffer's, which the
// widget layer lays out in. pixelsPerCoordinate() converts.
//
// Threads: everything here belongs to the main thread, except
// PlatformWindow::wake(), which any thread may call. Failures are values
// (std::expected) whose error is one line in plain words, without the
// "cannot open a window: " that the shell puts before it.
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

// What a platform tells the shell about its window; the shell implements
// it. Called on the main thread, from within PlatformWindow::dispatch().
//
// Presses and keys carry `at`, when they arrived, on ui::Clock: the
// new-dialog guard (ui/window.h) judges them by it, not by when a frame
// handles them, which may be long after (behind a slow present). A
// platform whose events carry their own time converts that; one whose
// events do not gives a time no later than the event reached the process,
// as near to it as it can tell (x11_platform.h says how X11 does), so that
// input that waited while a dialog was being put on screen never counts as
// having come after it was there.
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
  // Something shown is out of date: exposed, resized, moved, focus gained
  // or lost. A frame is due.
  virtual void damaged() = 0;
  // The user or the window manager asked the window to close.
  virtual void closeRequested() = 0;
};

// Whether a presenter makes a buffer of `held` bytes again at the size of a
// frame that needs `needed`, so that memory taken for a larger frame goes
// back to the system: when the frame needs less than half of it and at
// least 1 MiB would go. Every presenter's rule.
[[nodiscard]] constexpr bool worthGivingBack(std::size_t held, std::size_t needed) {
  return held / 2 > needed && held - needed >= std::size_t{1} << 20;
}

// Puts frames into one window. Made by its window, used and destroyed on
// the main thread before the window goes; interrupt() from any thread.
class Presenter {
 public:
  // Draws a frame into the memory it is given: width x height pixels,
  // 0xAARRGGBB, rows top to bottom with no padding.
  using Draw = std::function<void(std::span<std::uint32_t> pixels)>;

  virtual ~Presenter() = default;
  // Puts a `size` frame at the window's top left: calls `draw` (once, or
  // again when the first memory could not be put) with memory of the
  // presenter's choosing, and returns once the display has taken the
  // pixels. `size` is at most largestFrame(). An error when the display no
  // longer takes frames; the presenter is then of no further use. After
  // interrupt(), returns at once and puts nothing.
  [[nodiscard]] virtual std::expected<void, std::string> present(ui::FrameSize size,
                                                                 const Draw& draw) = 0;
  // The largest frame present() takes (on X11 the screen's size): a window
  // larger than that shows a frame of this size at its top left.
  [[nodiscard]] virtual ui::FrameSize largestFrame() const = 0;
  // Any thread: ends a present() that waits for the display at once, and
  // makes later ones put nothing; for a loop that is ending.
  virtual void interrupt() = 0;
  // Clears every buffer of the presenter's that held a frame's pixels
  // (what the display reads from, and any copy of its own), so that no
  // pixel of a frame that has gone stays in memory. What is on screen does
  // not change; the next present() draws the whole frame again.
  virtual void wipe() = 0;
  // The frame due has the pixels of the one present() put last, at `size`
  // (the caller knows: the same draw data and textures). Where the display
  // still shows that frame and can take it as it is, puts it again without
  // drawing and returns true (also after interrupt(), putting nothing);
  // returns false where it cannot (a window system that may have lost the
  // pixels, as X11 on an exposure), and the caller then present()s the
  // frame. An error when the display no longer takes frames.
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
  // Hands the events that have come to the Events the window was opened
  // with; when none has, waits for one, or for wake(), at most `limit`
  // (zero: does not wait).
  virtual void dispatch(std::chrono::milliseconds limit) = 0;
  // Ends a dispatch() that waits, or the next one, at once. Any thread,
  // while the window exists.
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
  // The title bar the window draws itself, where the window system draws
  // none: its rows go above the framebufferSize() frame, as wide as it, in
  // the same present(). None (the default) where the window system draws
  // the title. The title it names lives as long as the window.
  [[nodiscard]] virtual std::optional<ui::TitleBar> ownTitleBar() const { return std::nullopt; }

  // The presenter for this window's frames, or why there is none.
  [[nodiscard]] virtual std::expected<std::unique_ptr<Presenter>, std::string> makePresenter() = 0;
  // The desktop's clipboard, owned by the program itself, or why there is
  // none. It may outlive the window and the platform: a text still on it
  // may be handed over when it is destroyed.
  [[nodiscard]] virtual std::expected<std::unique_ptr<ui::Clipboard>, std::string>
  makeClipboard() = 0;
};

// What the shell asks of a new window.
struct WindowRequest {
  std::string title;
  ui::Size size;  // pixels at the scale contentScale() gave
  bool centred = false;
  // How task bars and docks know the window: its class and instance (on
  // X11 the WM_CLASS; empty names leave the platform's default), and PNG
  // images of its icon at several sizes, which must outlive the call.
  std::string className;
  std::string instanceName;
  std::span<const std::span<const std::uint8_t>> iconPngs;
};

// A connection to a window system. One per process; destroyed after every
// window it made.
class Platform {
 public:
  virtual ~Platform() = default;
  // The content scale of the screen a new window opens on (1 for 96 dpi).
  [[nodiscard]] virtual float contentScale() const = 0;
  // A hidden window of `request`, never smaller than its size, whose events
  // go to `events`, which must outlive it; or why none can be made.
  [[nodiscard]] virtual std::expected<std::unique_ptr<PlatformWindow>, std::string> openWindow(
      const WindowRequest& request, Events& events) = 0;
};

// The platform the desktop offers, chosen from the table in platforms.cpp
// in order of preference: the first that opens. When none does, every
// platform's reason in that order, in one line, separated by "; ".
[[nodiscard]] std::expected<std::unique_ptr<Platform>, std::string> openPlatform();

}  // namespace desktop
