// A bridge to assistive technologies as the loop (loop.h) drives it: it
// takes the window's snapshots and hands back the presses and snapshot
// requests a screen reader made. The program's is the ATK bridge
// (atk/atk_bridge.h); a test may give the loop one of its own. Main thread
// only.
#pragma once

#include <cstdint>
#include <vector>

#include "ui/accessible.h"

namespace desktop {

class AccessibilityBridge {
 public:
  struct Requests {
    std::vector<std::uint64_t> presses;  // button identities, in the order pressed
    bool describe = false;               // a snapshot is wanted even if nothing changed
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
