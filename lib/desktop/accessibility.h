// A bridge to assistive technologies as the loop (loop.h) drives it: it
// takes the window's snapshots and hands back the presses and snapshot
// requests a screen reader made. The program's is the ATK bridge
// (atk/atk_bridge.h); a test may give the loop one of its own. Main thread
// only.
#pragma once

#include <cstdint>
#include <vector>

#include "ui/accessible.h"
#include "ui/window.h"

namespace desktop {

class AccessibilityBridge {
 public:
  // A press of the button with this identity, and when it came: the time
  // the bridge queued it, on the loop's clock, which the new-dialog guard
  // judges it by (ui/window.h).
  struct Press {
    std::uint64_t button;
    ui::Clock::time_point at;
  };
  struct Requests {
    std::vector<Press> presses;  // in the order pressed
    bool describe = false;       // a snapshot is wanted even if nothing changed
  };

  virtual ~AccessibilityBridge() = default;
  // Whether the bridge is on the accessibility bus and wants snapshots.
  [[nodiscard]] virtual bool connected() const = 0;
  // Hands over the window as it is now drawn.
  virtual void publish(ui::AccessibleTree tree) = 0;
  // What assistive technologies asked for since the last call.
  [[nodiscard]] virtual Requests takeRequests() = 0;
};

}  // namespace desktop
