// The shell's loop (desktop/loop.h) turned on the null platform, in
// milliseconds of a clock that stands still unless the test moves it:
// which turn draws a frame, what runs after it, what waits for the first
// one, and what ends the turns.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "desktop/accessibility.h"
#include "desktop/loop.h"
#include "desktop/null/null_headless.h"
#include "support/clipboards.h"
#include "ui/accessible.h"
#include "ui/widgets.h"
#include "ui/window.h"

namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds restBound = std::chrono::hours(1);

// A bridge that notes each snapshot it is handed in `happened`.
class NotingBridge final : public desktop::AccessibilityBridge {
 public:
  explicit NotingBridge(std::vector<std::string>& happened) : happened_(happened) {}
  [[nodiscard]] bool connected() const override { return true; }
  void publish(ui::AccessibleTree) override { happened_.push_back("snapshot"); }
  [[nodiscard]] Requests takeRequests() override { return {}; }

 private:
  std::vector<std::string>& happened_;
};

// A bridge whose presses the test queues, stamped as the bridge's thread
// stamps them: with the time they came.
class QueuedBridge final : public desktop::AccessibilityBridge {
 public:
  [[nodiscard]] bool connected() const override { return true; }
  void publish(ui::AccessibleTree) override {}
  [[nodiscard]] Requests takeRequests() override { return std::exchange(requests, {}); }
  void queue(const ui::Widget& button, ui::Clock::time_point at) {
    requests.presses.push_back({button.identity(), at});
  }
  Requests requests;
};

// Closes the window at the `n`th dispatch from now: a loop that fails to
// end otherwise ends there, and the test fails rather than hangs.
void closeAtDispatch(desktop::null::NullWindow& surface, int n) {
  surface.deliver([&surface, n](desktop::Events& events) {
    if (n <= 1) {
      events.closeRequested();
    } else {
      closeAtDispatch(surface, n - 1);
    }
  });
}

// A window whose button opens a dialog wider and taller than the button,
// and notes how many frames the display had taken when its action ran.
class LoopOrder : public testing::Test {
 protected:
  void SetUp() override {
    window.setContent(std::make_unique<ui::Button>("Open", ui::Icon::Add, [this] {
      shownWhenActionRan.push_back(shown());
      window.showDialog("A dialog with a title wider than the button", "Close",
                        std::make_unique<ui::Text>("and lines\nof text\nbelow it", IM_COL32_BLACK));
    }));
    loop = &headless.loop(window);
  }

  void turn() {
    const auto turned = loop->turn();
    ASSERT_TRUE(turned) << turned.error();
  }
  // The frames the display took, drawn or put again as they were.
  int shown() {
    const auto counts = headless.presenter().counts();
    return counts.presented + counts.askedAgain;
  }
  desktop::null::NullWindow& surface() { return headless.surface(); }
  ui::Button& button(std::size_t i) { return *window.topButtons().at(i); }
  // A press and release in the middle of `pressed`, arriving now.
  void press(const ui::Button& pressed) {
    const ui::Rect area = pressed.area();
    const float x = area.x + area.width / 2;
    const float y = area.y + area.height / 2;
    const ui::Clock::time_point at = headless.now();
    surface().deliver([=](desktop::Events& events) {
      events.pointerPressed(x, y, at);
      events.pointerReleased(x, y, at);
    });
  }
  void deliverDamage() {
    surface().deliver([](desktop::Events& events) { events.damaged(); });
  }

  desktop::Headless headless;
  ui::Window window{"loop"};
  desktop::Loop* loop = nullptr;
  std::vector<int> shownWhenActionRan;
};

// Damage alone (an expose, a move, a change of focus) makes a frame due no
// sooner than 33 ms after the last one, and the dispatch waits just that
// long for it: a flood of exposes draws a frame every 33 ms at most.
TEST_F(LoopOrder, DamageAloneIsDrawnAtMostEvery33Ms) {
  struct Case {
    const char* name;
    milliseconds after;  // the last frame
    bool drawnAtOnce;
    milliseconds wait;  // otherwise, what the dispatch after waits at most
  };
  const Case cases[] = {
      {"damage as the frame is drawn", 0ms, false, 33ms},
      {"1 ms after", 1ms, false, 32ms},
      {"32 ms after", 32ms, false, 1ms},
      {"33 ms after", 33ms, true, {}},
      {"a second after", 1000ms, true, {}},
  };
  turn();  // the first frame
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = shown();
    headless.advance(c.after);
    deliverDamage();
    turn();
    EXPECT_EQ(shown() - before, c.drawnAtOnce ? 1 : 0);
    if (c.drawnAtOnce) continue;
    turn();
    EXPECT_EQ(surface().lastLimit(), c.wait);
    EXPECT_EQ(shown() - before, 0) << "no time has passed";
    headless.advance(c.wait);
    turn();
    EXPECT_EQ(shown() - before, 1) << "drawn once due";
  }

  const int before = shown();
  for (int ms = 0; ms < 330; ++ms) {
    deliverDamage();
    turn();
    headless.advance(1ms);
  }
  EXPECT_LE(shown() - before, 10) << "a flood of exposes";
  EXPECT_GE(shown() - before, 9);
}

// Input, a reported scale and a copy's answer make a frame due at once:
// the turn they arrive in draws it. With nothing due, the dispatch sleeps
// for the rest bound.
TEST_F(LoopOrder, WhatArrivesIsDrawnInTheSameTurn) {
  test_support::HeldClipboard clipboard;
  window.attachClipboard(&clipboard);
  const auto deliver = [this](std::function<void(desktop::Events&)> event) {
    return [this, event] { surface().deliver(event); };
  };
  struct Case {
    const char* name;
    std::function<void()> arrive;
    bool drawn;
  };
  const Case cases[] = {
      {"a key", deliver([this](desktop::Events& e) { e.keyPressed(ui::Key::Tab, false, headless.now()); }),
       true},
      {"a pointer move", deliver([](desktop::Events& e) { e.pointerMoved(1, 1); }), true},
      {"a press and release beside the button",
       deliver([this](desktop::Events& e) {
         e.pointerPressed(1, 1, headless.now());
         e.pointerReleased(1, 1, headless.now());
       }),
       true},
      {"a content scale reported", deliver([](desktop::Events& e) { e.scaleReported(1); }), true},
      {"a copy's answer",
       [&] {
         ASSERT_TRUE(window.copy("text", ui::Sensitivity::Plain, [](ui::CopyResult) {}));
         clipboard.answer(ui::CopyResult::Copied);
       },
       true},
      {"nothing", [] {}, false},
  };
  turn();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    headless.advance(1ms);
    const int before = shown();
    c.arrive();
    turn();
    EXPECT_EQ(shown() - before, c.drawn ? 1 : 0);
    // The frame a copy's answer calls for, once it has run.
    for (int i = 0; i < 3 && loop->frameDue(); ++i) turn();
    turn();
    EXPECT_EQ(surface().lastLimit(), restBound) << "then nothing is due";
  }
}

// An action runs after the frame that handled its press, and the frame
// after it is due at once: the dispatch does not wait for it.
TEST_F(LoopOrder, ActionsRunAfterTheirFrameAndAFrameFollowsAtOnce) {
  turn();
  const int first = shown();
  press(button(0));
  turn();
  ASSERT_EQ(shownWhenActionRan.size(), 1u);
  EXPECT_EQ(shownWhenActionRan[0], first + 1) << "after the frame that handled the press";
  EXPECT_TRUE(loop->frameDue());
  turn();
  EXPECT_EQ(surface().lastLimit(), 0ms) << "the dispatch does not wait";
  EXPECT_EQ(shown(), first + 2) << "the dialog the action opened is drawn";
  turn();
  EXPECT_EQ(surface().lastLimit(), restBound) << "then nothing is due";
  EXPECT_EQ(shown(), first + 2);
}

// The platform window's minimum size holds every open dialog whole: it
// grows in the turn whose action opened one (the window with it), and
// shrinks back in the turn whose action closed it.
TEST_F(LoopOrder, TheMinimumSizeFollowsADialogOpenedAndClosed) {
  const auto expected = [this] {
    const ui::Size minimum = window.minimumSize(headless.style());
    return ui::Size{std::ceil(minimum.width), std::ceil(minimum.height)};
  };
  turn();
  const ui::Size alone = surface().minimumSize();
  EXPECT_EQ(alone.width, expected().width);
  EXPECT_EQ(alone.height, expected().height);

  press(button(0));
  turn();
  ASSERT_EQ(window.dialogs().size(), 1u);
  const ui::Size opened = surface().minimumSize();
  EXPECT_EQ(opened.width, expected().width);
  EXPECT_EQ(opened.height, expected().height);
  EXPECT_GT(opened.width, alone.width);
  EXPECT_GT(opened.height, alone.height);
  EXPECT_GE(surface().size().width, opened.width) << "the window holds it";
  EXPECT_GE(surface().size().height, opened.height);

  turn();  // the dialog on screen
  headless.advance(ui::newDialogGuard);
  press(button(0));  // its only button, Close
  turn();
  ASSERT_TRUE(window.dialogs().empty());
  EXPECT_EQ(surface().minimumSize().width, alone.width);
  EXPECT_EQ(surface().minimumSize().height, alone.height);
}

// A frame whose draw data are those of the frame on screen is put again
// without drawing where the display can take it so, and drawn where it
// cannot; a frame that draws something else is drawn.
TEST_F(LoopOrder, AFrameThatDrawsTheSameIsPutAgain) {
  struct Case {
    const char* name;
    bool hover;  // the pointer over the button: another drawing
    bool takesAgain;
    int presented;
    int askedAgain;
  };
  const Case cases[] = {
      {"the same, on a display that takes it again", false, true, 0, 1},
      {"the same, on a display that cannot", false, false, 1, 1},
      {"the pointer over the button", true, true, 1, 0},
  };
  desktop::null::NullPresenter& display = headless.presenter();
  turn();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    display.takesAgain = c.takesAgain;
    const auto before = display.counts();
    if (c.hover) {
      const ui::Rect area = button(0).area();
      surface().deliver([=](desktop::Events& e) { e.pointerMoved(area.x + 1, area.y + 1); });
    } else {
      headless.advance(33ms);
      deliverDamage();
    }
    turn();
    EXPECT_EQ(display.counts().presented - before.presented, c.presented);
    EXPECT_EQ(display.counts().askedAgain - before.askedAgain, c.askedAgain);
    surface().deliver([](desktop::Events& e) { e.pointerMoved(-1, -1); });
    turn();
  }
}

// A screen reader's press counts from when the bridge queued it, not from
// when the loop took it: one that came long after a dialog came on screen
// is taken, however long the loop slept before it; one that came before
// the dialog's frame was on screen, or within its first 250 ms, is
// dropped, as a key would be.
TEST_F(LoopOrder, AScreenReadersPressIsJudgedByWhenItCame) {
  struct Case {
    const char* name;
    bool whilePresented;      // came while the dialog's first frame was on its way
    milliseconds afterShown;  // otherwise, this long after that frame was on screen;
                              // taken by the loop then
    bool taken;
  };
  const Case cases[] = {
      {"while the dialog's frame was on its way, taken 300 ms later", true, 300ms, false},
      {"249 ms after it was on screen", false, 249ms, false},
      {"250 ms after", false, 250ms, true},
      {"ten seconds after, the loop asleep meanwhile", false, 10000ms, true},
  };
  QueuedBridge* bridge = nullptr;
  headless.startAccessibility = [&] {
    auto made = std::make_unique<QueuedBridge>();
    bridge = made.get();
    return made;
  };
  desktop::null::NullPresenter& display = headless.presenter();
  turn();  // the first frame starts the bridge
  ASSERT_NE(bridge, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    headless.advance(1000ms);
    bridge->queue(button(0), headless.now());  // Open
    turn();
    ASSERT_EQ(window.dialogs().size(), 1u);
    const ui::Button& close = window.dialogs().back()->dismissButton();
    display.whilePresenting = [&]() -> std::expected<void, std::string> {
      headless.advance(500ms);
      if (c.whilePresented) bridge->queue(close, headless.now());
      headless.advance(500ms);
      return {};
    };
    turn();  // the dialog's first frame, a second on its way
    display.whilePresenting = nullptr;
    if (!c.whilePresented) {
      turn();
      ASSERT_EQ(surface().lastLimit(), restBound) << "the loop sleeps until the press comes";
    }
    headless.advance(c.afterShown);
    if (!c.whilePresented) bridge->queue(close, headless.now());
    turn();
    turn();
    EXPECT_EQ(window.dialogs().empty(), c.taken);
    if (!window.dialogs().empty()) window.removeDialog(window.dialogs().back()->id());
    turn();
  }
}

// What waits for the first frame comes after it, in this order: the
// clipboard (attached to the window before any action can copy), then the
// accessibility bridge, which is handed the snapshot of that frame. A
// turn that draws nothing (the window minimised) makes none of them, and
// later frames make them no more.
TEST(LoopFirstFrame, TheClipboardAndTheBridgeComeAfterIt) {
  std::vector<std::string> happened;
  desktop::Headless headless;
  ui::Window window("first");
  desktop::Loop& loop = headless.loop(window);
  desktop::null::NullWindow& surface = headless.surface();
  desktop::null::NullPresenter& display = headless.presenter();
  display.takesAgain = false;  // every frame is drawn
  display.whilePresenting = [&]() -> std::expected<void, std::string> {
    happened.push_back("frame");
    return {};
  };
  surface.clipboards = [&] {
    happened.push_back("clipboard");
    return std::make_unique<test_support::AcceptingClipboard>();
  };
  headless.startAccessibility = [&] {
    happened.push_back("bridge");
    return std::make_unique<NotingBridge>(happened);
  };
  const auto noCopy = [](ui::CopyResult) {};

  const ui::Size size = surface.size();
  surface.resize(ui::Size{0, 0});
  ASSERT_TRUE(loop.turn());
  EXPECT_TRUE(happened.empty()) << "minimised";
  EXPECT_FALSE(window.copy("text", ui::Sensitivity::Plain, noCopy)) << "no clipboard yet";

  surface.resize(size);
  surface.deliver([](desktop::Events& e) { e.damaged(); });
  headless.advance(33ms);
  ASSERT_TRUE(loop.turn());
  EXPECT_EQ(happened, (std::vector<std::string>{"frame", "clipboard", "bridge", "snapshot"}));
  EXPECT_TRUE(window.copy("text", ui::Sensitivity::Plain, noCopy)) << "the clipboard is attached";

  happened.clear();
  surface.deliver([](desktop::Events& e) { e.pointerMoved(1, 1); });
  ASSERT_TRUE(loop.turn());
  EXPECT_EQ(happened, (std::vector<std::string>{"frame", "snapshot"}));
}

// A stop request (from a signal's thread, as a rule) ends the turns: the
// dispatch under way is the last, a present that waits for the display
// ends at once, and the dispatch is woken. A close request ends them too,
// and a display that takes no more frames ends them with its error.
TEST(LoopEnd, AStopACloseOrALostDisplayEndsTheTurns) {
  struct Case {
    const char* name;
    std::function<void(desktop::Loop&, desktop::null::NullWindow&, desktop::null::NullPresenter&)>
        arrange;
    int dispatches;  // when the loop ended
    int presented;
    bool interrupted;
    bool closing;
    std::string error;
  };
  const Case cases[] = {
      {"a stop in a dispatch with a frame due",
       [](desktop::Loop& loop, desktop::null::NullWindow& surface, desktop::null::NullPresenter&) {
         surface.deliver([&loop](desktop::Events& e) {
           e.keyPressed(ui::Key::Tab, false, {});
           loop.requestStop();
         });
       },
       1, 0, true, false, ""},
      {"a stop while a frame is presented",
       [](desktop::Loop& loop, desktop::null::NullWindow&, desktop::null::NullPresenter& display) {
         display.whilePresenting = [&loop]() -> std::expected<void, std::string> {
           loop.requestStop();
           return {};
         };
       },
       1, 0, true, false, ""},
      {"a stop before the first turn",
       [](desktop::Loop& loop, desktop::null::NullWindow&, desktop::null::NullPresenter&) {
         loop.requestStop();
       },
       0, 0, true, false, ""},
      {"a close request",
       [](desktop::Loop&, desktop::null::NullWindow& surface, desktop::null::NullPresenter&) {
         surface.deliver([](desktop::Events& e) { e.closeRequested(); });
       },
       1, 0, false, true, ""},
      {"a display that takes no more frames",
       [](desktop::Loop&, desktop::null::NullWindow&, desktop::null::NullPresenter& display) {
         display.whilePresenting = []() -> std::expected<void, std::string> {
           return std::unexpected("the display is gone");
         };
       },
       1, 0, false, false, "the display is gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desktop::Headless headless;
    ui::Window window("ending");
    desktop::Loop& loop = headless.loop(window);
    desktop::null::NullWindow& surface = headless.surface();
    desktop::null::NullPresenter& display = headless.presenter();
    c.arrange(loop, surface, display);
    closeAtDispatch(surface, 10);
    const auto ran = loop.run();
    EXPECT_EQ(surface.dispatches(), c.dispatches);
    EXPECT_EQ(display.counts().presented, c.presented);
    EXPECT_EQ(display.interrupted(), c.interrupted);
    EXPECT_EQ(surface.wakes() > 0, c.interrupted) << "a stop wakes the dispatch";
    EXPECT_EQ(window.closing(), c.closing);
    EXPECT_EQ(ran ? "" : ran.error(), c.error);
  }
}

}  // namespace
