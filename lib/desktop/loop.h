// The shell's loop, written once: a turn is one dispatch of the platform's
// events and whatever follows it. The shell (shell.h) turns it on the
// desktop's platform until the window closes; the headless driver
// (null/null_headless.h) turns it on the null platform, so that the tests
// run the loop the program runs. What a turn does, in this order:
//   - dispatch: sleeps until an event comes or a frame is due. A frame is
//     due at once after input, a change of scale or of the desktop's light
//     or dark preference, a copy's answer, an action, or a snapshot a
//     screen reader asked for. Damage alone (an expose, a move, a change of
//     focus) is drawn at most every 33 ms, so that a flood of exposes,
//     which any client may send, costs a bounded share of a core. With
//     nothing due, a dispatch sleeps for the rest bound, an hour.
//   - a frame, at the framebuffer's size cut to the presenter's largest
//     frame (a window larger than the screen shows its top left); none
//     while minimised.
//   - after the first frame, and only then: the clipboard is made (before
//     any action can copy), the heap start-up used given back, and the
//     accessibility bridge started, so that none of it competes with the
//     start.
//   - the snapshot for assistive technologies, then the actions the frame's
//     input pressed: a frame follows them at once, and the minimum size
//     follows the dialogs they opened or closed.
//
// Main thread only, but wake() and requestStop().
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "desktop/accessibility.h"
#include "desktop/platform.h"
#include "desktop/stage.h"
#include "ui/window.h"

namespace desktop {

// The platform's events, into the widget layer's window, and what they
// make due. Must outlive the platform window they are given to.
struct LoopEvents final : Events {
  explicit LoopEvents(ui::Window& w) : window(w) {}

  void pointerMoved(float x, float y) override;
  void pointerPressed(float x, float y, ui::Clock::time_point at) override;
  void pointerReleased(float x, float y, ui::Clock::time_point at) override;
  void keyPressed(ui::Key key, bool shift, ui::Clock::time_point at) override;
  void scaleReported(float scale) override;
  void damaged() override;
  void closeRequested() override;

  ui::Window& window;
  bool dirty = true;        // a frame is due at once
  bool damage = false;      // a frame is due, at most every 33 ms
  bool closing = false;     // the window was asked to close
  float reportedScale = 0;  // a content scale reported since the last frame, or 0
};

class Loop {
 public:
  // What a loop turns; everything but the functions must outlive it.
  struct Parts {
    PlatformWindow& surface;
    LoopEvents& events;  // the ones `surface` was opened with
    Stage& stage;
    Presenter& presenter;  // `surface`'s
    // Where the clipboard made after the first frame goes, attached to the
    // window: it may outlive the loop and the window (platform.h).
    std::unique_ptr<ui::Clipboard>& clipboard;
    // Told of that clipboard once it is attached; may be empty.
    std::function<void(ui::Clipboard&)> clipboardMade = nullptr;
    // The desktop's light or dark preference, read every turn.
    std::function<ui::Variant()> preference;
    // Starts the bridge after the first frame; none, or nullptr: no bridge.
    std::function<std::unique_ptr<AccessibilityBridge>()> startAccessibility;
    TimeSource clock = ui::Clock::now;
  };
  explicit Loop(Parts parts);
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // One turn. The presenter's error when the frames can no longer reach
  // the display.
  [[nodiscard]] std::expected<void, std::string> turn();
  // Turns until ended() or the presenter's error, then ends the
  // accessibility bridge.
  [[nodiscard]] std::expected<void, std::string> run();
  // The window was asked to close, or a stop was requested.
  [[nodiscard]] bool ended() const { return parts_.events.closing || stop_; }
  // A frame is due at once (after a turn: the actions it ran call for one).
  [[nodiscard]] bool frameDue() const { return parts_.events.dirty; }

  // Any thread: the loop ends before its next dispatch, or right after the
  // one under way; a present that waits for the display ends at once.
  void requestStop();
  // Any thread: a dispatch that waits returns.
  void wake() { parts_.surface.wake(); }

 private:
  void takeAccessibilityRequests();
  void afterFirstFrame();

  Parts parts_;
  std::atomic<bool> stop_{false};
  bool firstFrame_ = true;
  ui::Clock::time_point lastFrame_;
  std::unique_ptr<AccessibilityBridge> accessibility_;
};

}  // namespace desktop
