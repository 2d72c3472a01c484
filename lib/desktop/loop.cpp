#include "desktop/loop.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "ui/accessible.h"

namespace desktop {
namespace {

// The longest one dispatch sleeps with nothing to do: the loop looks at
// its flags again, which costs nothing a user or a tick counter could see.
constexpr std::chrono::milliseconds restBound = std::chrono::hours(1);

// Damage alone is drawn at most this often (loop.h says why).
constexpr std::chrono::milliseconds damageInterval{33};

}  // namespace

void LoopEvents::pointerMoved(float x, float y) {
  window.pointerMoved(x, y);
  dirty = true;
}

void LoopEvents::pointerPressed(float x, float y, ui::Clock::time_point at) {
  window.pointerPressed(x, y, at);
  dirty = true;
}

void LoopEvents::pointerReleased(float x, float y, ui::Clock::time_point at) {
  window.pointerReleased(x, y, at);
  dirty = true;
}

void LoopEvents::keyPressed(ui::Key key, bool shift, ui::Clock::time_point at) {
  window.keyPressed(key, shift, at);
  dirty = true;
}

void LoopEvents::scaleReported(float scale) {
  reportedScale = scale;
  dirty = true;
}

void LoopEvents::damaged() { damage = true; }

void LoopEvents::closeRequested() {
  window.beginClose();
  closing = true;
}

Loop::Loop(Parts parts) : parts_(std::move(parts)), lastFrame_(parts_.clock() - damageInterval) {}

void Loop::requestStop() {
  stop_ = true;
  parts_.presenter.interrupt();
  parts_.surface.wake();
}

std::expected<void, std::string> Loop::run() {
  std::expected<void, std::string> turned;
  while (turned && !ended()) turned = turn();
  // Leaves the accessibility bus before the window goes.
  accessibility_.reset();
  return turned;
}

std::expected<void, std::string> Loop::turn() {
  LoopEvents& events = parts_.events;
  ui::Window& window = events.window;
  PlatformWindow& surface = parts_.surface;
  Stage& stage = parts_.stage;

  std::chrono::milliseconds limit = restBound;
  if (events.dirty) {
    limit = std::chrono::milliseconds(0);
  } else if (events.damage) {
    limit = std::chrono::ceil<std::chrono::milliseconds>(
        std::max(lastFrame_ + damageInterval - parts_.clock(), ui::Clock::duration::zero()));
  }
  surface.dispatch(limit);
  if (ended()) return {};
  if (events.damage && parts_.clock() - lastFrame_ >= damageInterval) events.dirty = true;
  takeAccessibilityRequests();
  // A copy's answer, posted by the clipboard's thread, runs after a frame.
  if (window.workPosted()) events.dirty = true;
  if (const ui::Variant wanted = parts_.preference(); wanted != stage.style().variant) {
    stage.setVariant(wanted);
    events.dirty = true;
  }
  if (const float reported = std::exchange(events.reportedScale, 0.0f); reported > 0) {
    if (const float scale = ui::usableScale(reported); scale != stage.style().scale) {
      stage.changeScale(scale, surface, window);
    }
  }
  if (!events.dirty) return {};
  events.dirty = false;
  events.damage = false;

  const ui::Size framebuffer = surface.framebufferSize();
  const ui::FrameSize largest = parts_.presenter.largestFrame();
  const std::optional<ui::TitleBar> bar = surface.ownTitleBar();
  const int barRows = bar ? bar->rows : 0;
  const ui::Size size{std::min(framebuffer.width, static_cast<float>(largest.width)),
                      std::min(framebuffer.height, static_cast<float>(largest.height - barRows))};
  if (size.width <= 0 || size.height <= 0) return {};  // minimised
  lastFrame_ = parts_.clock();
  if (auto shown = stage.frame(window, size, lastFrame_, parts_.presenter, bar); !shown) {
    return shown;
  }
  if (std::exchange(firstFrame_, false)) afterFirstFrame();
  if (accessibility_ && accessibility_->connected()) {
    accessibility_->publish(ui::describe(window, surface.placement()));
  }
  // Actions change the tree, so the next frame is due at once.
  if (window.runPendingActions()) {
    events.dirty = true;
    stage.followMinimumSize(surface, window);
  }
  return {};
}

void Loop::afterFirstFrame() {
  ui::Window& window = parts_.events.window;
  // Only actions copy, and the first of them runs after this. Without a
  // clipboard, copy actions find none and copy nothing.
  if (auto made = parts_.surface.makeClipboard()) {
    parts_.clipboard = std::move(*made);
    window.attachClipboard(parts_.clipboard.get());
    if (parts_.clipboardMade) parts_.clipboardMade(*parts_.clipboard);
  }
  // The heap that start-up used and freed (font rasterisation, PNG
  // decoding) goes back to the system.
  malloc_trim(0);
  if (parts_.startAccessibility) accessibility_ = parts_.startAccessibility();
}

// Presses from the accessibility bus join the window's input, each at the
// time it came; a wanted snapshot needs a frame.
void Loop::takeAccessibilityRequests() {
  if (!accessibility_) return;
  const auto requests = accessibility_->takeRequests();
  for (const auto& press : requests.presses) parts_.events.window.activate(press.button, press.at);
  if (requests.describe || !requests.presses.empty()) parts_.events.dirty = true;
}

}  // namespace desktop
