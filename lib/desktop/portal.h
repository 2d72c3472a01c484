// The desktop's light or dark preference, as the freedesktop settings portal
// tells it: the "color-scheme" key of "org.freedesktop.appearance" on
// org.freedesktop.portal.Settings (session bus), where 1 prefers dark and
// everything else (0 no preference, 2 prefers light) means light. It is
// read once (ReadOne, or Read on portals older than ReadOne) and followed
// through the SettingChanged signal, taken only from the unique name that
// owns org.freedesktop.portal.Desktop (as the bus says, and as it changes
// hands): a signal any other peer sends us changes nothing.
//
// The watch runs on a thread of its own, started with every signal blocked,
// with its own connection to the session bus (lib/desktop/bus). Without a
// session bus,
// without a portal, or with an answer of another type, the preference stays
// Light and nothing is printed. Nothing here blocks its caller longer than
// the bound it is given: the thread waits on the bus, never the caller.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "ui/style.h"

namespace desktop {

class AppearancePortal {
 public:
  // Starts the watch. `changed` runs on the watch's thread whenever the
  // preference may have changed, the first answer included; it must be
  // quick and safe to call from any thread (the application wakes its loop
  // with it).
  explicit AppearancePortal(std::function<void()> changed);
  // Stops the thread and closes its connection; `changed` is not called
  // once it has returned.
  ~AppearancePortal();
  AppearancePortal(const AppearancePortal&) = delete;
  AppearancePortal& operator=(const AppearancePortal&) = delete;

  // Returns once the first answer is in, or it is known that none will come
  // (no bus, no portal, an error), or `bound` has passed. Any thread.
  void awaitFirstAnswer(std::chrono::milliseconds bound) const;

  // The latest preference. Any thread.
  [[nodiscard]] ui::Variant preference() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
  std::thread thread_;
};

}  // namespace desktop
