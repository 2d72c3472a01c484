// The widget layer's own rules, independent of the key window: layout,
// wrapping, dialog layers, focus, the action queue and the fixed colours.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "desktop/null/null_headless.h"
#include "resources/resources.h"
#include "support/input.h"
#include "ui/widgets.h"
#include "ui/window.h"

namespace {

using ui::Size;
using std::chrono::milliseconds;
using test_support::lookedAt;

// A widget of a fixed minimum size, to see where containers put it.
class Block : public ui::Widget {
 public:
  explicit Block(Size min) : min_(min) {}
  Size minSize(const ui::Style&) const override { return min_; }
  void draw(ui::DrawState&) const override {}

 private:
  Size min_;
};

template <typename... T>
ui::Children children(std::unique_ptr<T>... items) {
  ui::Children out;
  (out.push_back(std::move(items)), ...);
  return out;
}

class WidgetLayer : public testing::Test {
 protected:
  desktop::Headless headless;
  const ui::Style& style = headless.style();
};

TEST_F(WidgetLayer, VBoxStacksChildrenAtFullWidth) {
  auto a = std::make_unique<Block>(Size{100, 20});
  auto b = std::make_unique<Block>(Size{60, 30});
  Block* first = a.get();
  Block* second = b.get();
  ui::VBox box(children(std::move(a), std::move(b)));

  const Size min = box.minSize(style);
  EXPECT_FLOAT_EQ(min.width, 100);
  EXPECT_FLOAT_EQ(min.height, 20 + style.spacing + 30);

  box.arrange(style, {10, 5, 300, 400});  // extra height stays empty below
  EXPECT_FLOAT_EQ(first->area().x, 10);
  EXPECT_FLOAT_EQ(first->area().y, 5);
  EXPECT_FLOAT_EQ(first->area().width, 300);
  EXPECT_FLOAT_EQ(first->area().height, 20);
  EXPECT_FLOAT_EQ(second->area().x, 10);
  EXPECT_FLOAT_EQ(second->area().y, 5 + 20 + style.spacing);
  EXPECT_FLOAT_EQ(second->area().width, 300);
  EXPECT_FLOAT_EQ(second->area().height, 30);
}

TEST_F(WidgetLayer, CenterGivesItsChildTheMinimumSizeInTheMiddle) {
  auto block = std::make_unique<Block>(Size{40, 20});
  Block* child = block.get();
  ui::Center center(std::move(block));
  EXPECT_FLOAT_EQ(center.minSize(style).width, 40);
  EXPECT_FLOAT_EQ(center.minSize(style).height, 20);
  center.arrange(style, {0, 0, 200, 100});
  EXPECT_FLOAT_EQ(child->area().x, 80);
  EXPECT_FLOAT_EQ(child->area().y, 40);
  EXPECT_FLOAT_EQ(child->area().width, 40);
  EXPECT_FLOAT_EQ(child->area().height, 20);
}

TEST_F(WidgetLayer, FillGivesTheWholeAreaToItsChildren) {
  auto text = std::make_unique<ui::Text>("Copy Successfully.", IM_COL32(128, 128, 128, 255));
  text->setBold(true);
  ui::Text* inner = text.get();
  const Size textMin = inner->minSize(style);
  ui::Fill fill(children(std::move(text)));
  EXPECT_FLOAT_EQ(fill.minSize(style).width, textMin.width);
  EXPECT_FLOAT_EQ(fill.minSize(style).height, textMin.height);
  fill.arrange(style, {3, 4, 200, 50});
  EXPECT_FLOAT_EQ(inner->area().x, 3);
  EXPECT_FLOAT_EQ(inner->area().y, 4);
  EXPECT_FLOAT_EQ(inner->area().width, 200);
  EXPECT_FLOAT_EQ(inner->area().height, 50);
  // A bare text has no margins: its minimum is the measured text.
  EXPECT_FLOAT_EQ(textMin.width,
                  style.bold->CalcTextSizeA(style.textSize, FLT_MAX, 0, "Copy Successfully.").x);
  EXPECT_FLOAT_EQ(textMin.height, style.textSize);
}

TEST_F(WidgetLayer, WrapsAtBlanksAndInsideLongWords) {
  const ImFont& font = *style.monoBold;  // every character has the same advance
  const float cell = font.CalcTextSizeA(style.textSize, FLT_MAX, 0, "x").x;
  struct Case {
    const char* name;
    const char* text;
    float columns;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"fits on one line", "abc def", 10, {"abc def"}},
      {"breaks at the last blank that fits", "abc def ghi", 9, {"abc def", "ghi"}},
      {"a word longer than the line breaks after the last fitting character",
       "abcdefghij", 4, {"abcd", "efgh", "ij"}},
      {"line breaks stay, empty lines too", "Private Key: \n\nabcdefgh", 20,
       {"Private Key: ", "", "abcdefgh"}},
      {"a long word after a blank moves to its own line first", "ab cdefghijk", 5,
       {"ab", "cdefg", "hijk"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto lines = ui::wrapText(font, style.textSize, c.text, c.columns * cell + 0.01f);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end()), c.want);
  }
}

TEST_F(WidgetLayer, WrappingLabelAddsOnlyItsMarginsToTheMinimumWidth) {
  const std::string text = "Private Key: \n\n5HpHagT65TZzG1PH3CSu63k8DbpvD8s5ip4nEB3kEsreAnchuDf";
  ui::Label wrapping{secret::String(text)};
  wrapping.setWrapping(true);
  EXPECT_FLOAT_EQ(wrapping.minSize(style).width, 2 * style.innerPadding);

  ui::Label plain{secret::String(text)};
  plain.setMonospace(true);
  const float longest = style.monoBold
                            ->CalcTextSizeA(style.textSize, FLT_MAX, 0,
                                            "5HpHagT65TZzG1PH3CSu63k8DbpvD8s5ip4nEB3kEsreAnchuDf")
                            .x;
  EXPECT_FLOAT_EQ(plain.minSize(style).width, longest + 2 * style.innerPadding);
  EXPECT_FLOAT_EQ(plain.minSize(style).height, 3 * style.textSize + 2 * style.innerPadding);

  // Narrow: more lines and more height, never wider than given.
  const float width = longest / 2;
  wrapping.arrange(style, {0, 0, width, wrapping.heightFor(style, width)});
  EXPECT_GE(wrapping.lines().size(), 4u);
  EXPECT_FLOAT_EQ(wrapping.heightFor(style, width),
                  static_cast<float>(wrapping.lines().size()) * style.textSize +
                      2 * style.innerPadding);
}

// How many vertices of the last frame have exactly `colour`.
int verticesOf(const ImDrawData& data, ImU32 colour) {
  int n = 0;
  for (int l = 0; l < data.CmdListsCount; ++l) {
    for (const ImDrawVert& v : data.CmdLists[l]->VtxBuffer) n += v.col == colour;
  }
  return n;
}

// Three sizes of a picture, for each variant, as the window's scale and
// theme pick them.
TEST_F(WidgetLayer, ImageDrawsThePictureNearestTheScaleInTheThemesVariant) {
  // The picture chosen is told apart by its bytes, never decoded here.
  const std::uint8_t bytes[6] = {};
  const std::span<const std::uint8_t> light1(&bytes[0], 1), light2(&bytes[1], 1),
      light3(&bytes[2], 1), dark1(&bytes[3], 1), dark2(&bytes[4], 1);
  ui::Image image("logo", {{light1, 1}, {light2, 2}, {light3, 3},
                           {dark1, 1, ui::Variant::Dark}, {dark2, 2, ui::Variant::Dark}});
  struct Case {
    float scale;
    ui::Variant variant;
    std::span<const std::uint8_t> want;
  };
  const Case cases[] = {
      {1, ui::Variant::Light, light1},
      {0.5f, ui::Variant::Light, light1},    // below every picture: the smallest
      {1.25f, ui::Variant::Light, light1},
      {1.5f, ui::Variant::Light, light2},    // halfway: the larger, so nothing is magnified
      {2, ui::Variant::Light, light2},
      {2.5f, ui::Variant::Light, light3},
      {4, ui::Variant::Light, light3},       // beyond every picture: the largest
      {1, ui::Variant::Dark, dark1},
      {1.5f, ui::Variant::Dark, dark2},
      {3, ui::Variant::Dark, dark2},         // no 3x dark picture: the nearest dark one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "scale " << c.scale << " dark "
                                    << (c.variant == ui::Variant::Dark));
    ui::Style style = headless.style();
    style.scale = c.scale;
    ui::applyVariant(style, c.variant);
    EXPECT_EQ(image.sourceFor(style).png.data(), c.want.data());
  }

  // An image with light pictures alone shows them in the dark theme too.
  ui::Image lightOnly("logo", {{light1, 1}, {light2, 2}});
  ui::Style dark = headless.style();
  ui::applyVariant(dark, ui::Variant::Dark);
  EXPECT_EQ(lightOnly.sourceFor(dark).png.data(), light1.data());
}

TEST_F(WidgetLayer, ImageNaturalSizeIsItsFirstPictureInUnitsAtTheScale) {
  // Real PNGs of 450 x 300 and 900 x 600 pixels: the logo at 1x and 2x.
  const auto picture = resources::LogoPictures[0].resource.content;
  const auto twice = resources::LogoPictures[1].resource.content;
  ASSERT_EQ(resources::LogoPictures[1].scale, 2);
  struct Case {
    const char* name;
    float pictureScale;  // of the first picture
    float styleScale;
    Size want;           // pixels on screen
  };
  const Case cases[] = {
      {"1x picture at scale 1", 1, 1, {450, 300}},
      {"1x picture at scale 2: twice as large, like the text", 1, 2, {900, 600}},
      {"1x picture at scale 1.5", 1, 1.5f, {675, 450}},
      {"a 2x picture first: half its pixels in units", 2, 1, {225, 150}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui::Image image("p", {{picture, c.pictureScale}, {twice, 2 * c.pictureScale}});
    ui::Style style = headless.style();
    style.scale = c.styleScale;
    EXPECT_FLOAT_EQ(image.minSize(style).width, c.want.width);
    EXPECT_FLOAT_EQ(image.minSize(style).height, c.want.height);
  }

  // What is no PNG shows as nothing, at no size.
  const std::uint8_t garbage[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  ui::Image broken("broken", garbage);
  EXPECT_FLOAT_EQ(broken.minSize(style).width, 0);
  EXPECT_FLOAT_EQ(broken.minSize(style).height, 0);
  EXPECT_FALSE(ui::decodePng(garbage));
  const auto decoded = ui::decodePng(picture);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 450);
  EXPECT_EQ(decoded->height, 300);
  EXPECT_EQ(decoded->rgba.size(), 450u * 300 * 4);
}

TEST(Style, UsableScaleForWhatThePlatformReports) {
  struct Case {
    float reported;
    float want;
  };
  const Case cases[] = {
      {1, 1},      {1.5f, 1.5f}, {2, 2},     {3, 3},
      {0.25f, 0.5f},  // too small to read: the smallest that is
      {0, 0.5f},   {-2, 0.5f},   {8, 4},     // beyond any screen's need
      {std::numeric_limits<float>::quiet_NaN(), 1},
      {std::numeric_limits<float>::infinity(), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reported);
    EXPECT_FLOAT_EQ(ui::usableScale(c.reported), c.want);
  }
}

// The window's minimum holds every open dialog's box whole, with the
// window's padding around it, and shrinks back as they close.
TEST_F(WidgetLayer, MinimumSizeHoldsEveryOpenDialogWholeAndShrinksBack) {
  ui::Window window("test");
  window.setContent(std::make_unique<Block>(Size{100, 50}));
  const Size alone = window.minimumSize(style);
  EXPECT_FLOAT_EQ(alone.width, 100 + 2 * style.padding);
  EXPECT_FLOAT_EQ(alone.height, 50 + 2 * style.padding);

  window.showDialog("Wide", "OK", std::make_unique<Block>(Size{300, 20}));
  const Size wide = window.minimumSize(style);
  window.showDialog("Tall", "OK", std::make_unique<Block>(Size{40, 200}));
  const Size both = window.minimumSize(style);
  EXPECT_GT(wide.width, 300 + 2 * style.padding);
  EXPECT_FLOAT_EQ(both.width, wide.width) << "the wider dialog decides the width";
  EXPECT_GT(both.height, 200 + 2 * style.padding) << "the taller one the height";

  headless.frame(window, both);
  for (const auto& dialog : window.dialogs()) {
    SCOPED_TRACE(dialog->title());
    const ui::Rect box = dialog->box();
    const Size whole = dialog->boxSize(style, {FLT_MAX, FLT_MAX});
    EXPECT_FLOAT_EQ(box.width, whole.width) << "not cut to the window";
    EXPECT_FLOAT_EQ(box.height, whole.height);
    EXPECT_GE(box.x, style.padding - 0.5f);
    EXPECT_GE(box.y, style.padding - 0.5f);
    EXPECT_LE(box.x + box.width, both.width - style.padding + 0.5f);
    EXPECT_LE(box.y + box.height, both.height - style.padding + 0.5f);
  }

  window.removeDialog(window.dialogs().back()->id());
  EXPECT_FLOAT_EQ(window.minimumSize(style).width, wide.width);
  EXPECT_FLOAT_EQ(window.minimumSize(style).height, wide.height);
  window.removeDialog(window.dialogs().back()->id());
  EXPECT_FLOAT_EQ(window.minimumSize(style).width, alone.width);
  EXPECT_FLOAT_EQ(window.minimumSize(style).height, alone.height);
}

// A window with one button that counts its presses and can open a dialog
// with two counting buttons.
class Layers : public WidgetLayer {
 protected:
  void SetUp() override {
    window.setContent(std::make_unique<ui::Button>("Open", ui::Icon::Add, [this] {
      ++opened;
      window.showDialog("Title", "OK",
                        std::make_unique<ui::VBox>(children(
                            std::make_unique<ui::Button>("A", ui::Icon::Copy, [this] { ++a; }),
                            std::make_unique<ui::Button>("B", ui::Icon::Copy, [this] { ++b; }))));
    }));
    headless.frame(window, size);
  }
  ui::Button& top(std::size_t i) { return *window.topButtons().at(i); }
  void key(ui::Key k, bool shift = false) {
    window.keyPressed(k, shift, headless.now());
    headless.frame(window, size);
  }
  // Draws what the last action built and lets the user look at it.
  void look() {
    headless.frame(window, size);
    headless.advance(lookedAt);
  }

  ui::Window window{"test"};
  Size size{400, 300};
  int opened = 0, a = 0, b = 0;
};

TEST_F(Layers, ActionsRunAfterTheFrameOfTheirPress) {
  ui::Button& open = top(0);
  window.pointerPressed(open.area().x + 1, open.area().y + 1, headless.now());
  window.pointerReleased(open.area().x + 1, open.area().y + 1, headless.now());
  EXPECT_EQ(opened, 0) << "nothing runs before a frame handles the input";
  EXPECT_TRUE(headless.frame(window, size));
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(window.dialogs().size(), 1u);
}

TEST_F(Layers, OnlyTheUppermostLayerTakesPresses) {
  ui::Button& open = top(0);
  const ui::Rect openArea = open.area();
  headless.click(window, open, size);
  ASSERT_EQ(window.dialogs().size(), 1u);
  look();

  // The window's own button, now under the shade, does nothing.
  window.pointerPressed(openArea.x + 1, openArea.y + 1, headless.now());
  window.pointerReleased(openArea.x + 1, openArea.y + 1, headless.now());
  headless.frame(window, size);
  EXPECT_EQ(opened, 1);

  // The dialog is centred and never larger than the window.
  const ui::Rect box = window.dialogs().back()->box();
  EXPECT_LE(box.width, size.width);
  EXPECT_NEAR(box.x + box.width / 2, size.width / 2, 1);
  EXPECT_NEAR(box.y + box.height / 2, size.height / 2, 1);

  headless.click(window, top(1), size);
  EXPECT_EQ(b, 1);
  headless.click(window, top(2), size);  // the dismiss button comes last
  EXPECT_TRUE(window.dialogs().empty());
  EXPECT_EQ(opened, 1);
}

TEST_F(Layers, APressReleasedOutsideItsButtonIsNoPress) {
  ui::Button& open = top(0);
  window.pointerPressed(open.area().x + 1, open.area().y + 1, headless.now());
  window.pointerReleased(open.area().x + open.area().width + 5, open.area().y - 5, headless.now());
  headless.frame(window, size);
  EXPECT_EQ(opened, 0);
}

TEST_F(Layers, KeyboardFocusWalksTheTopLayerAndComesBack) {
  EXPECT_EQ(window.focusedButton(), &top(0));
  key(ui::Key::Enter);
  ASSERT_EQ(window.dialogs().size(), 1u);
  look();
  EXPECT_EQ(window.focusedButton()->text(), "A") << "a new layer focuses its first button";

  key(ui::Key::Tab);
  EXPECT_EQ(window.focusedButton()->text(), "B");
  key(ui::Key::Tab);
  EXPECT_EQ(window.focusedButton()->text(), "OK");
  key(ui::Key::Tab);
  EXPECT_EQ(window.focusedButton()->text(), "A") << "Tab wraps around";
  key(ui::Key::Tab, true);
  EXPECT_EQ(window.focusedButton()->text(), "OK") << "Shift+Tab goes back, wrapping";
  key(ui::Key::Tab, true);
  key(ui::Key::Space);
  EXPECT_EQ(b, 1);

  key(ui::Key::Tab);
  key(ui::Key::Enter);  // OK
  EXPECT_TRUE(window.dialogs().empty());
  EXPECT_EQ(window.focusedButton()->text(), "Open") << "focus returns to the layer beneath";
}

TEST_F(Layers, InputTypedAheadOfANewDialogIsDropped) {
  // Two Enters before a frame: the first opens the dialog; the second was
  // meant for the window and must not press anything in a dialog nobody has
  // seen yet, nor open a second one.
  window.keyPressed(ui::Key::Enter, false, headless.now());
  window.keyPressed(ui::Key::Enter, false, headless.now());
  EXPECT_TRUE(headless.frame(window, size)) << "a frame is due for the waiting key";
  EXPECT_EQ(opened, 1);
  while (headless.frame(window, size)) {
  }
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(window.dialogs().size(), 1u);
  EXPECT_EQ(a, 0);

  // A double click: the second click goes neither to the button the first
  // one pressed nor into the dialog it opened.
  headless.advance(lookedAt);
  key(ui::Key::Tab);
  key(ui::Key::Tab);
  key(ui::Key::Enter);  // OK
  ASSERT_TRUE(window.dialogs().empty());
  ui::Button& open = top(0);
  const float x = open.area().x + 1, y = open.area().y + 1;
  for (int i = 0; i < 2; ++i) {
    window.pointerPressed(x, y, headless.now());
    window.pointerReleased(x, y, headless.now());
  }
  while (headless.frame(window, size)) {
  }
  EXPECT_EQ(opened, 2);
  EXPECT_EQ(window.dialogs().size(), 1u);
  EXPECT_EQ(a + b, 0);
}

TEST_F(Layers, ANewDialogTakesInputOnlyAfter250MsOnScreen) {
  enum class Input { Enter, Click, Tab };
  struct Case {
    const char* name;
    milliseconds shown;  // since the first frame that drew the dialog
    Input input;
    bool taken;
  };
  const Case cases[] = {
      {"Enter at once", milliseconds(0), Input::Enter, false},
      {"Enter just before", milliseconds(249), Input::Enter, false},
      {"Enter at 250 ms", milliseconds(250), Input::Enter, true},
      {"Enter 400 ms later", milliseconds(400), Input::Enter, true},
      {"click just before", milliseconds(249), Input::Click, false},
      {"click at 250 ms", milliseconds(250), Input::Click, true},
      {"Tab just before moves no focus", milliseconds(249), Input::Tab, false},
      {"Tab at 250 ms", milliseconds(250), Input::Tab, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    a = 0;
    headless.advance(lookedAt);
    key(ui::Key::Enter);  // Open
    ASSERT_EQ(window.dialogs().size(), 1u);
    headless.frame(window, size);  // first drawn now
    headless.advance(c.shown);
    switch (c.input) {
      case Input::Enter:
        key(ui::Key::Enter);
        EXPECT_EQ(a, c.taken ? 1 : 0);
        break;
      case Input::Click:
        headless.click(window, top(0), size);
        EXPECT_EQ(a, c.taken ? 1 : 0);
        break;
      case Input::Tab:
        key(ui::Key::Tab);
        EXPECT_EQ(window.focusedButton()->text(), c.taken ? "B" : "A");
        break;
    }
    // Dropped input is gone, not held back for later.
    headless.advance(lookedAt);
    headless.frame(window, size);
    EXPECT_EQ(a, c.input != Input::Tab && c.taken ? 1 : 0);
    window.removeDialog(window.dialogs().back()->id());
  }
}

TEST_F(Layers, TheGuardCountsFromTheFirstFrameThatShowedTheDialog) {
  key(ui::Key::Enter);  // the action opens the dialog; no frame has drawn it
  ASSERT_EQ(window.dialogs().size(), 1u);
  headless.advance(milliseconds(1000));  // e.g. a minimised window draws nothing
  key(ui::Key::Enter);                   // handled in the frame that first draws it
  EXPECT_EQ(a, 0);
  headless.advance(milliseconds(100));
  key(ui::Key::Enter);
  EXPECT_EQ(a, 0);
  headless.advance(milliseconds(150));
  key(ui::Key::Enter);
  EXPECT_EQ(a, 1);
}

// The guard counts from when the frame that first showed the dialog was on
// screen, not from when it was drawn, and judges input by when it arrived,
// not by when a frame got round to it: a key or click that waited behind a
// slow present was typed before anything of the dialog could be seen.
TEST_F(Layers, ASlowPresentHoldsTheGuardUntilTheDialogIsOnScreen) {
  enum class Input { Enter, Click };
  struct Case {
    const char* name;
    Input input;
    bool onItsWay;                // arrives while the dialog's first frame is presented
    milliseconds afterShown;      // otherwise, this long after that frame was on screen
    milliseconds handledLater;    // the frame that handles it comes this much later
    bool taken;
  };
  const Case cases[] = {
      {"Enter on its way", Input::Enter, true, {}, milliseconds(0), false},
      {"Enter on its way, handled a second later", Input::Enter, true, {}, milliseconds(1000),
       false},
      {"click on its way", Input::Click, true, {}, milliseconds(0), false},
      {"Enter 249 ms after it was on screen", Input::Enter, false, milliseconds(249),
       milliseconds(0), false},
      {"Enter 100 ms after, handled a second later", Input::Enter, false, milliseconds(100),
       milliseconds(1000), false},
      {"Enter 250 ms after it was on screen", Input::Enter, false, milliseconds(250),
       milliseconds(0), true},
      {"click 250 ms after it was on screen", Input::Click, false, milliseconds(250),
       milliseconds(0), true},
  };
  // A display that takes two seconds to take a frame's pixels, as over a
  // slow link, the time moving on meanwhile.
  constexpr auto takes = std::chrono::seconds(2);
  desktop::null::NullPresenter& display = headless.presenter();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    a = 0;
    headless.advance(lookedAt);
    key(ui::Key::Enter);  // Open; the dialog is in the next frame
    ASSERT_EQ(window.dialogs().size(), 1u);
    const auto give = [&] {
      if (c.input == Input::Enter) {
        window.keyPressed(ui::Key::Enter, false, headless.now());
      } else {
        const ui::Rect area = top(0).area();
        window.pointerPressed(area.x + 1, area.y + 1, headless.now());
        window.pointerReleased(area.x + 1, area.y + 1, headless.now());
      }
    };
    bool given = false;
    display.whilePresenting = [&]() -> std::expected<void, std::string> {
      headless.advance(takes / 2);
      if (c.onItsWay && !given) {
        give();
        given = true;
      }
      headless.advance(takes - takes / 2);
      return {};
    };
    headless.frame(window, size);  // the dialog's first frame, two seconds on its way
    display.whilePresenting = nullptr;
    ASSERT_EQ(given, c.onItsWay) << "the input came during the present";
    if (!c.onItsWay) {
      headless.advance(c.afterShown);
      give();
    }
    headless.advance(c.handledLater);
    headless.frame(window, size);
    headless.frame(window, size);
    EXPECT_EQ(a, c.taken ? 1 : 0);
    window.removeDialog(window.dialogs().back()->id());
  }
}

// A frame is rendered only when it draws something else than the frame
// the display took last; one that draws the same is put again as it is,
// where the display can, and rendered where it cannot.
TEST_F(Layers, AFrameIsRenderedOnlyWhenItDrawsSomethingElse) {
  struct Case {
    const char* name;
    std::function<void()> change;  // between two frames
    std::function<void()> undo;
    bool takesAgain;               // the display can put a frame again
    bool rendered;
  };
  const ui::Rect open = top(0).area();
  const auto nothing = [] {};
  const Case cases[] = {
      {"nothing changed", nothing, nothing, true, false},
      {"nothing changed, time went on", [&] { headless.advance(milliseconds(1000)); }, nothing,
       true, false},
      {"nothing changed, a display that cannot", nothing, nothing, false, true},
      {"the pointer over the button", [&] { window.pointerMoved(open.x + 1, open.y + 1); },
       [&] { window.pointerMoved(-1, -1); }, true, true},
      {"the dark variant", [&] { headless.setVariant(ui::Variant::Dark); },
       [&] { headless.setVariant(ui::Variant::Light); }, true, true},
      {"a dialog opened", [&] { key(ui::Key::Enter); },  // its action runs after a frame
       [&] { window.removeDialog(window.dialogs().back()->id()); }, true, true},
      {"another size", [&] { size = {420, 300}; }, [&] { size = {400, 300}; }, true, true},
      {"another scale", [&] { headless.setScale(2); }, [&] { headless.setScale(1); }, true, true},
  };
  desktop::null::NullPresenter& display = headless.presenter();
  // What the display did in one frame.
  const auto inAFrame = [&] {
    const auto before = display.counts();
    headless.frame(window, size);
    return std::pair{display.counts().presented - before.presented,
                     display.counts().askedAgain - before.askedAgain};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    display.takesAgain = c.takesAgain;
    headless.frame(window, size);
    c.change();
    const auto [rendered, askedAgain] = inAFrame();
    EXPECT_EQ(rendered, c.rendered ? 1 : 0);
    // Asked again only for the same drawing; one that differs goes at once.
    EXPECT_EQ(askedAgain, c.rendered && c.takesAgain ? 0 : 1);
    // The next frame without a change draws what this one did.
    EXPECT_EQ(inAFrame().first, c.takesAgain ? 0 : 1);
    c.undo();
    headless.frame(window, size);
  }
  display.takesAgain = true;
}

TEST_F(Layers, PointerMovesStillReachAGuardedDialog) {
  key(ui::Key::Enter);
  headless.frame(window, size);
  const ui::Rect area = top(1).area();
  window.pointerMoved(area.x + 1, area.y + 1);
  headless.frame(window, size);
  EXPECT_GT(verticesOf(headless.drawData(), style.theme.buttonHover), 0)
      << "hover shows at once; only presses wait";
}

TEST_F(Layers, FocusedButtonShowsARing) {
  headless.frame(window, size);
  EXPECT_GT(verticesOf(headless.drawData(), style.theme.focus), 0);
}

// The confirmation's grey is the text's own, not the theme's.
TEST_F(WidgetLayer, FixedTextColourIsTheSameInBothVariants) {
  const ImU32 grey = IM_COL32(128, 128, 128, 255);
  ui::Window window("test");
  auto text = std::make_unique<ui::Text>("Copy Successfully.", grey);
  text->setBold(true);
  window.setContent(std::move(text));
  headless.setVariant(ui::Variant::Light);
  headless.frame(window, {300, 100});
  const int light = verticesOf(headless.drawData(), grey);
  headless.setVariant(ui::Variant::Dark);
  headless.frame(window, {300, 100});
  const int dark = verticesOf(headless.drawData(), grey);
  EXPECT_GT(light, 0);
  EXPECT_EQ(light, dark);
}

}  // namespace
