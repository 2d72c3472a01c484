// The window on the accessibility bus (AT-SPI), where screen readers such
// as Orca find it, through ATK and the ATK bridge.
//
// Threads. start(), publish(), takeRequests() and the destructor belong to
// the main thread. Everything that speaks D-Bus or ATK runs on the
// accessibility thread that start() makes: it asks the session bus whether
// the desktop has accessibility switched on (see atk_status.h) and, while it
// is off, sleeps on that connection in case a screen reader switches it on
// later; once it is on, it loads ATK, registers the application with the
// accessibility bus and runs a GLib main loop. That thread reads only the
// snapshots handed to it (accessible.h) and never touches a widget or
// ImGui: a press through the action interface comes back as a request,
// which the main thread hands to Window::activate like any other input.
//
// Cost when unused: without a session bus nothing starts at all; with
// accessibility off, one sleeping thread and one bus connection (sd-bus);
// GLib, ATK, libdbus and the bridge are loaded only once accessibility is
// on and the accessibility bus has answered with its address.
//
// Closing never waits on the bus: the thread's own waits end at once on
// the owner's stop, and a thread stuck in a call of the bridge's own is
// left behind at exit, after a fraction of a second. Such a thread is still
// inside GLib and libdbus, so the process must then end without exit()'s
// teardown (whose library destructors and atexit handlers, GLib's and the
// bridge's among them, would run under it): leftBehind() tells the owner.
// Nothing is ever printed.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/accessibility.h"
#include "ui/accessible.h"

namespace desktop::atk {

class Accessibility final : public AccessibilityBridge {
 public:
  // Starts the accessibility thread. `wake` is called from that thread
  // whenever takeRequests() has something new; it must be callable from any
  // thread and must not block. Returns the running bridge; or, with nothing
  // started, the reason: there is no session bus to ask ("no session bus":
  // neither DBUS_SESSION_BUS_ADDRESS nor a socket at $XDG_RUNTIME_DIR/bus),
  // or no stop signal or thread can be made (lib/process's words).
  [[nodiscard]] static std::expected<std::unique_ptr<Accessibility>, std::string> start(
      std::function<void()> wake);
  Accessibility(const Accessibility&) = delete;
  Accessibility& operator=(const Accessibility&) = delete;
  // Leaves the accessibility bus and ends the thread; `wake` is not called
  // after it returns.
  ~Accessibility() override;

  // Whether a destructor has left a stuck thread behind in this process.
  // Any thread.
  [[nodiscard]] static bool leftBehind();

  [[nodiscard]] bool connected() const override;
  // Dropped when not connected or equal to the last one handed over.
  void publish(ui::AccessibleTree tree) override;
  // What the accessibility thread queued since the last call.
  [[nodiscard]] Requests takeRequests() override;

  struct Shared;

 private:
  explicit Accessibility(std::unique_ptr<Shared> shared);
  std::unique_ptr<Shared> shared_;
  std::optional<ui::AccessibleTree> last_;  // main thread only
};

}  // namespace desktop::atk
