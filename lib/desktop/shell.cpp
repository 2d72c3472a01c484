#include "desktop/shell.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "desktop/atk/atk_bridge.h"
#include "desktop/platform.h"
#include "desktop/portal.h"
#include "desktop/stage.h"
#include "ui/accessible.h"

namespace desktop {
namespace {

// The longest one dispatch sleeps with nothing to do: the loop looks at
// its flags again, which costs nothing a user or a tick counter could see.
constexpr std::chrono::milliseconds restBound = std::chrono::hours(1);

// Damage alone (an expose, a move, a focus change) is drawn at most this
// often, so that a flood of exposes, which any client can send, costs a
// bounded share of a core.
constexpr std::chrono::milliseconds damageInterval{33};

// How other threads reach the loop. Never freed: a stop may be asked for
// after run() has returned and while the process exits.
struct LoopControl {
  std::atomic<bool> stop{false};
  std::mutex wake;                   // keeps a wake-up from racing with the window's end
  PlatformWindow* looping = nullptr;  // guarded by `wake`; set while the loop runs
  Presenter* presenting = nullptr;    // the same: a stop ends a frame that waits for the display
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

void setLooping(PlatformWindow* window, Presenter* presenter) {
  const std::lock_guard lock(control().wake);
  control().looping = window;
  control().presenting = presenter;
}

// The platform's events, into the widget layer's window.
struct Session final : Events {
  explicit Session(ui::Window& w) : window(w) {}

  void pointerMoved(float x, float y) override {
    window.pointerMoved(x, y);
    dirty = true;
  }
  void pointerPressed(float x, float y, ui::Clock::time_point at) override {
    window.pointerPressed(x, y, at);
    dirty = true;
  }
  void pointerReleased(float x, float y, ui::Clock::time_point at) override {
    window.pointerReleased(x, y, at);
    dirty = true;
  }
  void keyPressed(ui::Key key, bool shift, ui::Clock::time_point at) override {
    window.keyPressed(key, shift, at);
    dirty = true;
  }
  void scaleReported(float scale) override {
    reportedScale = scale;
    dirty = true;
  }
  void damaged() override { damage = true; }
  void closeRequested() override {
    window.beginClose();
    closing = true;
  }

  ui::Window& window;
  bool dirty = true;        // a frame is due
  bool damage = false;      // a frame is due, at most every damageInterval
  bool closing = false;     // the window was asked to close
  float reportedScale = 0;  // a content scale reported since the last frame, or 0
  // When accessibility requests were last taken, or the loop began.
  ui::Clock::time_point lastTaken = ui::Clock::now();
};

// Presses from the accessibility bus join the window's input; a wanted
// snapshot needs a frame. The bridge's thread queued them at some time
// since the last take, and they are stamped with that take's time: never
// later than they came, so that one queued while a frame put a dialog on
// screen counts as having come before it was there (as platform.h asks of
// a platform's input).
void takeAccessibilityRequests(atk::Accessibility* accessibility, Session& session) {
  if (!accessibility) return;
  const ui::Clock::time_point since = std::exchange(session.lastTaken, ui::Clock::now());
  const auto requests = accessibility->takeRequests();
  for (const std::uint64_t button : requests.presses) session.window.activate(button, since);
  if (requests.describe || !requests.presses.empty()) session.dirty = true;
}

// Draws a frame whenever one is due and otherwise sleeps until an event
// comes. Makes the clipboard after the first frame, before any action runs;
// it goes to `clipboard`, so that it outlives the window. Returns when the
// window is closed or stop is set, or with the presenter's error when the
// frames can no longer reach the display.
std::expected<void, std::string> runLoop(PlatformWindow& surface, Session& session, Stage& stage,
                                         const AppearancePortal& portal, Presenter& presenter,
                                         std::unique_ptr<ui::Clipboard>& clipboard) {
  const std::atomic<bool>& stop = control().stop;
  ui::Window& window = session.window;
  bool firstFrame = true;
  auto lastFrame = ui::Clock::now() - damageInterval;
  // Wakes the loop from the accessibility thread; ends with the loop.
  std::unique_ptr<atk::Accessibility> accessibility;
  while (!session.closing && !stop) {
    std::chrono::milliseconds limit = restBound;
    if (session.dirty) {
      limit = std::chrono::milliseconds(0);
    } else if (session.damage) {
      limit = std::chrono::ceil<std::chrono::milliseconds>(
          std::max(lastFrame + damageInterval - ui::Clock::now(), ui::Clock::duration::zero()));
    }
    surface.dispatch(limit);
    if (session.closing || stop) break;
    if (session.damage && ui::Clock::now() - lastFrame >= damageInterval) session.dirty = true;
    takeAccessibilityRequests(accessibility.get(), session);
    // A copy's answer, posted by the clipboard's thread, runs after a frame.
    if (window.workPosted()) session.dirty = true;
    if (const ui::Variant wanted = portal.preference(); wanted != stage.style().variant) {
      stage.setVariant(wanted);
      session.dirty = true;
    }
    if (const float reported = std::exchange(session.reportedScale, 0.0f); reported > 0) {
      if (const float scale = ui::usableScale(reported); scale != stage.style().scale) {
        stage.changeScale(scale, surface, window);
      }
    }
    if (!session.dirty) continue;
    session.dirty = false;
    session.damage = false;

    // A window larger than the presenter's largest frame shows that much
    // of it at its top left, laid out at that size.
    const ui::Size framebuffer = surface.framebufferSize();
    const ui::FrameSize largest = presenter.largestFrame();
    const std::optional<ui::TitleBar> bar = surface.ownTitleBar();
    const int barRows = bar ? bar->rows : 0;
    const ui::Size size{std::min(framebuffer.width, static_cast<float>(largest.width)),
                        std::min(framebuffer.height, static_cast<float>(largest.height - barRows))};
    if (size.width <= 0 || size.height <= 0) continue;  // minimised
    lastFrame = ui::Clock::now();
    if (auto shown = stage.frame(window, size, lastFrame, &presenter, bar); !shown) {
      return shown;
    }
    if (firstFrame) {
      firstFrame = false;
      // Only actions copy, and the first of them runs below. Without a
      // clipboard, copy actions find none and copy nothing.
      if (auto made = surface.makeClipboard()) {
        clipboard = std::move(*made);
        window.attachClipboard(clipboard.get());
        const std::lock_guard lock(control().withdrawing);
        control().clipboard = clipboard.get();
      }
      // The heap that start-up used and freed (font rasterisation, PNG
      // decoding) goes back to the system.
      malloc_trim(0);
      // Without a session bus, or with accessibility off, there is none.
      accessibility = atk::Accessibility::start(wakeLoop).value_or(nullptr);
    }
    if (accessibility && accessibility->connected()) {
      accessibility->publish(ui::describe(window, surface.placement()));
    }

    // Actions change the tree, so the next frame is due at once; a dialog
    // they open or close changes the minimum size.
    if (window.runPendingActions()) {
      session.dirty = true;
      stage.followMinimumSize(surface, window);
    }
  }
  return {};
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
  Session session(window);
  auto opened = (*platform)->openWindow(request, session);
  if (!opened) return cannotOpen(opened.error());
  PlatformWindow& surface = **opened;
  auto presenter = surface.makePresenter();
  if (!presenter) return cannotOpen(presenter.error());
  stage.followMinimumSize(surface, window);

  // The clipboard's answers to copies wake the loop; the loop makes it.
  window.setWake(wakeLoop);
  std::unique_ptr<ui::Clipboard> clipboard;
  // From here on a stop request ends the loop, and a frame that waits.
  setLooping(&surface, presenter->get());
  // The first frame in the desktop's colours; without an answer soon, the
  // light ones, switched when the answer comes.
  portal.awaitFirstAnswer(std::chrono::milliseconds(200));
  stage.setVariant(portal.preference());
  surface.show();

  auto ended = runLoop(surface, session, stage, portal, **presenter, clipboard);

  window.beginClose();
  window.attachClipboard(nullptr);
  setLooping(nullptr, nullptr);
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
  c.stop = true;
  if (c.presenting) c.presenting->interrupt();
  c.looping->wake();
  return true;
}

}  // namespace desktop
