// Input to a window in the headless driver as a person gives it: after each
// press the frames that handle it and draw what it built, then the time a
// person takes to look at that before the next press.
#pragma once

#include <chrono>

#include "desktop/null/null_headless.h"
#include "ui/window.h"

namespace test_support {

// What a person who looks before acting waits once a dialog shows: well past
// the new-dialog guard.
constexpr std::chrono::milliseconds lookedAt{400};

// A key press as a person makes it: a frame handles it, a second lays out
// and draws what the action built, and they look at it.
inline void pressKey(desktop::Headless& headless, ui::Window& window, ui::Size size, ui::Key k,
                     bool shift = false) {
  window.keyPressed(k, shift, headless.now());
  headless.frame(window, size);
  headless.frame(window, size);
  headless.advance(lookedAt);
}

}  // namespace test_support
