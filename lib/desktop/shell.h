// The shell: runs one window of the widget layer on the desktop's platform
// (platform.h), on the main thread; the loop (loop.h) decides which frame
// is due when and what waits for the first. The window starts in the
// desktop's colours, asked of the settings portal (portal.h) first, and
// follows its preference and the platform's scale.
//
// The shell takes no signals: whoever watches them (lib/cli's watch, wired
// in cmd/) ends the loop with requestStop() and decides what they mean.
//
// The end, however the loop ended: a secret on the clipboard leaves it
// while the window is still there (mutter takes a selection only from the
// focused client, and its XWayland bridge brings back a secret whose empty
// claim comes after the window), then the window goes, the clipboard last
// (it may hand a plain text to a clipboard manager: x11_clipboard.h).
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
  Shell() = default;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Shows `window` (its initial size, never smaller than its content,
  // centred where it asks) and runs the loop until it is closed or a stop
  // is requested. Main thread. An error: "cannot open a window: " and the
  // platform's reason, or the presenter's when the display stops taking
  // frames; writes nothing itself.
  [[nodiscard]] std::expected<void, std::string> run(ui::Window& window);

  // How task bars know the window and group it with its menu entry: its
  // class (X11's WM_CLASS, a desktop entry's StartupWMClass) and its icon,
  // PNGs of one picture at several sizes (one that does not decode is left
  // out). Empty names leave the platform's. Before run(); the images must
  // outlive it.
  struct DesktopIdentity {
    std::string className;
    std::string instanceName;
    std::span<const std::span<const std::uint8_t>> iconPngs;
  };
  void setDesktopIdentity(DesktopIdentity identity) { identity_ = std::move(identity); }

  // Asks a running loop to end, as a close would; whether one was running
  // (before the window is shown and after the loop it does nothing). Any
  // thread, any time; never waits for the loop.
  static bool requestStop();

  // For an ending that skips the loop's end (the signal watch's): a secret
  // on the clipboard leaves it now, as at the end, within the clipboard's
  // bound (or once the end's own withdrawal is done). Any thread.
  static void withdrawSecret();

  // Whether run() left the accessibility bridge's thread stuck on its bus:
  // the process must then end without exit()'s teardown
  // (cli::endWithoutTeardown). Any thread.
  [[nodiscard]] static bool leftThreadsBehind();

 private:
  DesktopIdentity identity_;
};

}  // namespace desktop
