#include "desktop/shell.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "desktop/atk/atk_bridge.h"
#include "desktop/loop.h"
#include "desktop/platform.h"
#include "desktop/portal.h"
#include "desktop/stage.h"

namespace desktop {
namespace {

// How other threads reach the loop. Never freed: a stop may be asked for
// after run() has returned and while the process exits.
struct LoopControl {
  std::mutex wake;       // keeps a wake-up from racing with the window's end
  Loop* looping = nullptr;  // guarded by `wake`; set while the loop runs
  // The clipboard, from its making until the end has withdrawn its secret;
  // held across a withdrawal, so that neither the window nor the clipboard
  // goes during one, and apart from `wake`, so that no stop waits for it.
  std::mutex withdrawing;
  ui::Clipboard* clipboard = nullptr;  // guarded by `withdrawing`
};

LoopControl& control() {
  static LoopControl* const instance = new LoopControl;
  return *instance;
}

// Wakes the loop from any thread; does nothing while no loop runs.
void wakeLoop() {
  LoopControl& c = control();
  const std::lock_guard lock(c.wake);
  if (c.looping) c.looping->wake();
}

void setLooping(Loop* loop) {
  const std::lock_guard lock(control().wake);
  control().looping = loop;
}

// The ATK bridge, woken through the loop. Without a session bus, or with
// accessibility off, there is none.
std::unique_ptr<AccessibilityBridge> startAccessibility() {
  auto started = atk::Accessibility::start(wakeLoop);
  if (!started) return nullptr;
  return std::move(*started);
}

// Every failure to show the window reaches the user in these words.
std::unexpected<std::string> cannotOpen(const std::string& reason) {
  return std::unexpected("cannot open a window: " + reason);
}

}  // namespace

std::expected<void, std::string> Shell::run(ui::Window& window) {
  // Asked first, so that the desktop answers while the platform and the
  // fonts get ready; it lives until after the loop, and wakes the loop on a
  // change.
  const AppearancePortal portal(wakeLoop);
  auto platform = openPlatform();
  if (!platform) return cannotOpen(platform.error());

  // Fonts and layout come before the window, so that it is created at its
  // final size and never drawn at another.
  Stage stage(ui::usableScale((*platform)->contentScale()), ui::Variant::Light);
  const WindowRequest request{.title = window.title(),
                              .size = window.initialSize(stage.style()),
                              .centred = window.centred(),
                              .className = identity_.className,
                              .instanceName = identity_.instanceName,
                              .iconPngs = identity_.iconPngs};
  LoopEvents events(window);
  auto opened = (*platform)->openWindow(request, events);
  if (!opened) return cannotOpen(opened.error());
  PlatformWindow& surface = **opened;
  auto presenter = surface.makePresenter();
  if (!presenter) return cannotOpen(presenter.error());
  stage.followMinimumSize(surface, window);

  // The clipboard's answers to copies wake the loop; the loop makes it.
  window.setWake(wakeLoop);
  std::unique_ptr<ui::Clipboard> clipboard;
  Loop loop({.surface = surface,
             .events = events,
             .stage = stage,
             .presenter = **presenter,
             .clipboard = clipboard,
             .clipboardMade =
                 [](ui::Clipboard& made) {
                   const std::lock_guard lock(control().withdrawing);
                   control().clipboard = &made;
                 },
             .preference = [&portal] { return portal.preference(); },
             .startAccessibility = startAccessibility});
  // From here on a stop request ends the loop, and a frame that waits.
  setLooping(&loop);
  // The first frame in the desktop's colours; without an answer soon, the
  // light ones, switched when the answer comes.
  portal.awaitFirstAnswer(std::chrono::milliseconds(200));
  stage.setVariant(portal.preference());
  surface.show();

  auto ended = loop.run();

  window.beginClose();
  window.attachClipboard(nullptr);
  setLooping(nullptr);
  presenter->reset();
  // However the loop ended (a close, a stop, the presenter's error): a
  // secret leaves the clipboard while the window is still there.
  {
    const std::lock_guard lock(control().withdrawing);
    if (clipboard) clipboard->withdrawSecret();
    control().clipboard = nullptr;
  }
  opened->reset();
  platform->reset();
  // With the window gone from the screen: a plain text may go to a
  // clipboard manager here.
  clipboard.reset();
  return ended;
}

bool Shell::leftThreadsBehind() { return atk::Accessibility::leftBehind(); }

void Shell::withdrawSecret() {
  LoopControl& c = control();
  const std::lock_guard lock(c.withdrawing);
  if (c.clipboard) c.clipboard->withdrawSecret();
}

bool Shell::requestStop() {
  LoopControl& c = control();
  const std::lock_guard lock(c.wake);
  if (!c.looping) return false;
  c.looping->requestStop();
  return true;
}

}  // namespace desktop
