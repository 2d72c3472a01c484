// The shell: runs one window of the widget layer on the desktop's platform
// (platform.h), on the main thread, event-driven: the loop (loop.h) sleeps
// in the platform's dispatch until something happens and draws only the
// frames that input, a resize, a change of scale or an action calls for,
// so a window at rest costs no CPU. Each frame is drawn on the CPU
// (stage.h) and put into the window by the platform's presenter; loop.h
// says which frame is due when, and what waits for the first one.
//
// The window is shown in the desktop's colours, asked of the settings
// portal (portal.h) first, while the platform and the fonts get ready.
//
// The shell takes no signals itself. Whoever watches them (in this program
// the signal watch of lib/cli, wired up in cmd/) ends the loop through
// requestStop(), and alone decides what a signal means. A stop also ends a
// frame that waits for a slow display.
//
// When the loop ends, however it ended, a secret on the clipboard leaves it
// first (ui::Clipboard::withdrawSecret), while the window is still there
// (as it does when withdrawSecret() below is called):
// a compositor takes a selection only from the focused client (mutter), or
// brings back a secret whose empty claim comes once the window has gone
// (mutter's XWayland bridge). Then the window goes, and the clipboard
// last: its destructor may hand a plain text to a clipboard manager
// (x11_clipboard.h says how long it waits).
//
// The window follows the desktop: its light or dark preference at start
// and whenever it changes, and its content scale whenever the platform
// reports a new one, with fonts made again at it. Its minimum size holds
// its content and every open dialog whole.
//
// One shell and one loop per process.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>

#include "ui/window.h"

namespace desktop {

class Shell {
 public:
  // A shell without a unique identifier: it keeps no preferences, storage
  // or metadata.
  Shell() = default;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Shows `window` (at its initial size, never smaller than its content,
  // centred on the screen's work area when it asks for that) and runs the
  // event loop until the window is closed or stop is requested. Main thread
  // only. An error, "cannot open a window: " and the platform's reason, when
  // no window can be opened (no display, a visual the presenter cannot draw
  // into), or the presenter's reason when the display stops taking the
  // frames; writes nothing itself.
  [[nodiscard]] std::expected<void, std::string> run(ui::Window& window);

  // How task bars and docks know the window and group it with its menu
  // entry: its class (on X11 the WM_CLASS, whose class a desktop entry
  // names in StartupWMClass) and its icon, PNG images of one picture at
  // several sizes. Empty names leave the platform's default; an image that
  // does not decode is left out. Call before run(); the images' bytes must
  // outlive it.
  struct DesktopIdentity {
    std::string className;
    std::string instanceName;
    std::span<const std::span<const std::uint8_t>> iconPngs;
  };
  void setDesktopIdentity(DesktopIdentity identity) { identity_ = std::move(identity); }

  // Asks a running loop to end and wakes it; returns whether a loop was
  // running (it then ends, as a close would, and run() returns). Before the
  // loop starts (the window is not yet shown) and after it has ended the
  // request does nothing and returns false. Thread-safe, from any thread,
  // at any time; never waits for the loop.
  static bool requestStop();

  // For an ending that skips the loop's end (the signal watch's): a secret
  // on the clipboard leaves it now, as when the loop ends, while the window
  // is still there. Returns once it has, within the clipboard's own bound,
  // or once the end's own withdrawal, when one is under way, is done. Does
  // nothing without a clipboard. Thread-safe, from any thread.
  static void withdrawSecret();

  // Whether run() left a thread of a library behind (the accessibility
  // bridge, stuck on its bus when the window closed): the process must then
  // end without exit()'s teardown (cli::endWithoutTeardown). Any thread.
  [[nodiscard]] static bool leftThreadsBehind();

 private:
  DesktopIdentity identity_;
};

}  // namespace desktop
