// The key window driven through the headless widget layer: the same
// widgets, actions and input handling as on screen, with a fake clipboard.
#include "cmd/keywindow.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "desktop/null/null_headless.h"
#include "output/output.h"
#include "resources/resources.h"
#include "support/keywindow_fixture.h"
#include "ui/accessible.h"
#include "ui/widgets.h"
#include "ui/window.h"

namespace {

using test_support::lookedAt;

class KeyWindow : public keywindow_testing::KeyWindowFixture {
 protected:
  // The parts of the key dialog on `layer`, found by role and name.
  struct KeyDialog {
    const ui::Dialog* dialog;
    ui::Label* pkLabel;
    ui::Button* copyButton;
    ui::Label* pubKeyLabel;
    ui::Button* copyPubKeyButton;
  };
  KeyDialog keyDialog(std::size_t layer = 0) {
    const ui::Dialog& dialog = *window.dialogs().at(layer);
    ui::Widget* root = &dialog.content();
    std::size_t widgets = 0;
    root->forEachChild([&widgets](const ui::Widget&) { ++widgets; });
    EXPECT_EQ(widgets, 4u) << "the two labels and their copy buttons, nothing else";
    return {&dialog, &label("Private Key: ", root), &button("Copy PrivateKey", root),
            &label("Public Key: ", root), &button("Copy PubKey", root)};
  }
  static std::string keyText(const ui::Label& label, const std::string& heading) {
    const std::string_view text = label.text();
    EXPECT_EQ(text.substr(0, heading.size() + 2), heading + "\n\n");
    return std::string(text.substr(heading.size() + 2));
  }
};

TEST_F(KeyWindow, MainWindowHasTheLogoAboveTheCreateButton) {
  EXPECT_EQ(window.title(), "Generate QZR Account Key");
  auto& box = dynamic_cast<ui::VBox&>(*window.content());
  ASSERT_EQ(box.children().size(), 2u);
  auto& logoArea = dynamic_cast<ui::Center&>(*box.children()[0]);
  auto& logo = dynamic_cast<const ui::Image&>(logoArea.child());
  EXPECT_EQ(logo.name(), "qzr.png");
  EXPECT_FLOAT_EQ(logo.naturalSize().width, 450);
  EXPECT_FLOAT_EQ(logo.naturalSize().height, 300);
  EXPECT_EQ(logo.sources().front().png.data(), resources::ResourceQzrPng.content.data())
      << "the picture the program names comes first";
  EXPECT_EQ(createButton().text(), "Create PrivateKey");
  EXPECT_EQ(createButton().icon(), ui::Icon::Add);

  // The logo at its natural size, centred; the button at full width below.
  const ui::Rect content = box.area();
  EXPECT_FLOAT_EQ(logo.area().width, 450);
  EXPECT_FLOAT_EQ(logo.area().height, 300);
  EXPECT_NEAR(logo.area().x + 225, content.x + content.width / 2, 1);
  EXPECT_FLOAT_EQ(createButton().area().x, content.x);
  EXPECT_FLOAT_EQ(createButton().area().width, content.width);
  EXPECT_FLOAT_EQ(createButton().area().y,
                  logoArea.area().y + logoArea.area().height + headless.style().spacing);
}

TEST_F(KeyWindow, WindowIsNeverSmallerThanRequestedOrThanItsContent) {
  const ui::Style& style = headless.style();
  EXPECT_FLOAT_EQ(window.requestedSize().width, 450);
  EXPECT_FLOAT_EQ(window.requestedSize().height, 300);
  EXPECT_TRUE(window.centred());
  const ui::Size min = window.minimumSize(style);
  const ui::Size content = window.content()->minSize(style);
  EXPECT_GE(min.width, content.width);
  EXPECT_GE(min.height, content.height);
  EXPECT_GE(size.width, 450);
  EXPECT_GE(size.height, 300);
  EXPECT_GE(size.width, min.width);
  EXPECT_GE(size.height, min.height);
  // The logo alone needs 300 in height; the button below makes it larger.
  EXPECT_GT(size.height, 300);
}

TEST_F(KeyWindow, CreateOpensTheKeyDialog) {
  click(createButton());
  ASSERT_EQ(window.dialogs().size(), 1u);
  const KeyDialog d = keyDialog();
  EXPECT_EQ(d.dialog->title(), "QZR Light Keys:");
  EXPECT_EQ(d.dialog->dismissButton().text(), "OK");

  const std::string pk = keyText(*d.pkLabel, "Private Key: ");
  const std::string pubkey = keyText(*d.pubKeyLabel, "Public Key: ");
  EXPECT_EQ(pk.size(), 51u);
  EXPECT_EQ(pk[0], '5');
  EXPECT_EQ(pubkey.size(), 52u);
  EXPECT_EQ(pubkey.substr(0, 2), "QZ");

  EXPECT_TRUE(d.pkLabel->bold());
  EXPECT_TRUE(d.pkLabel->wrapping());
  EXPECT_FALSE(d.pkLabel->monospace());
  EXPECT_TRUE(d.pubKeyLabel->bold());
  EXPECT_TRUE(d.pubKeyLabel->monospace());
  EXPECT_FALSE(d.pubKeyLabel->wrapping());
  EXPECT_EQ(d.copyButton->text(), "Copy PrivateKey");
  EXPECT_EQ(d.copyButton->icon(), ui::Icon::Copy);
  EXPECT_EQ(d.copyPubKeyButton->text(), "Copy PubKey");
  EXPECT_EQ(d.copyPubKeyButton->icon(), ui::Icon::Copy);
  EXPECT_EQ(window.focusedButton(), d.copyButton);
}

TEST_F(KeyWindow, EveryPressMakesANewPair) {
  click(createButton());
  const std::string first =
      std::string(keyDialog().pkLabel->text()) + std::string(keyDialog().pubKeyLabel->text());
  click(window.dialogs().back()->dismissButton());
  ASSERT_TRUE(window.dialogs().empty());
  click(createButton());
  ASSERT_EQ(window.dialogs().size(), 1u);
  const std::string second =
      std::string(keyDialog().pkLabel->text()) + std::string(keyDialog().pubKeyLabel->text());
  EXPECT_NE(first, second);
}

TEST_F(KeyWindow, CopyPutsTheKeyTextOnTheClipboardAndConfirms) {
  click(createButton());
  const KeyDialog d = keyDialog();
  const std::string pk = keyText(*d.pkLabel, "Private Key: ");
  const std::string pubkey = keyText(*d.pubKeyLabel, "Public Key: ");

  struct Case {
    const char* name;
    ui::Button* button;
    std::string want;
    ui::Sensitivity sensitivity;
  };
  const Case cases[] = {{"private", d.copyButton, pk, ui::Sensitivity::Secret},
                        {"public", d.copyPubKeyButton, pubkey, ui::Sensitivity::Plain},
                        {"private again", d.copyButton, pk, ui::Sensitivity::Secret}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    click(*c.button);
    ASSERT_FALSE(clipboard.writes.empty());
    EXPECT_EQ(clipboard.writes.back(), c.want) << "exactly the key text, no heading, no newline";
    EXPECT_EQ(clipboard.sensitivities.back(), c.sensitivity);

    ASSERT_EQ(window.dialogs().size(), 2u) << "the confirmation opens on top";
    const ui::Dialog& confirmation = *window.dialogs().back();
    EXPECT_EQ(confirmation.title(), "");
    EXPECT_EQ(confirmation.dismissButton().text(), "OK");
    std::size_t widgets = 0;
    confirmation.content().forEachChild([&widgets](const ui::Widget&) { ++widgets; });
    EXPECT_EQ(widgets, 1u) << "the message alone";
    auto& text = find<ui::Text>(ui::Role::Label, "Copy Successfully.", &confirmation.content());
    EXPECT_EQ(text.text(), "Copy Successfully.");
    EXPECT_EQ(text.colour(), IM_COL32(128, 128, 128, 255));
    EXPECT_TRUE(text.bold());
    EXPECT_EQ(text.alignment(), ui::Align::Center);
    EXPECT_EQ(window.focusedButton(), &confirmation.dismissButton());

    // Nothing beneath the confirmation takes a press.
    const std::size_t writes = clipboard.writes.size();
    for (ui::Button* beneath : {d.copyButton, d.copyPubKeyButton, &d.dialog->dismissButton(),
                                &createButton()}) {
      click(*beneath);
    }
    EXPECT_EQ(clipboard.writes.size(), writes);
    ASSERT_EQ(window.dialogs().size(), 2u);

    click(confirmation.dismissButton());
    ASSERT_EQ(window.dialogs().size(), 1u) << "OK removes the confirmation alone";
    EXPECT_EQ(keyText(*keyDialog().pkLabel, "Private Key: "), pk);
    EXPECT_EQ(keyText(*keyDialog().pubKeyLabel, "Public Key: "), pubkey);
  }
  EXPECT_EQ(clipboard.writes.size(), 3u);
}

// The texts of the labels and bare texts under `root`, in reading order.
std::vector<std::string> textsUnder(const ui::Widget& root) {
  std::vector<std::string> texts;
  const std::function<void(const ui::Widget&)> walk = [&](const ui::Widget& widget) {
    if (widget.role() == ui::Role::Label) texts.emplace_back(widget.accessibleText());
    widget.forEachChild(walk);
  };
  walk(root);
  return texts;
}

TEST_F(KeyWindow, AProgramThatReadThePrivateKeyIsWarnedOfUnderTheConfirmationAndOnceUnderTheKey) {
  click(createButton());
  const KeyDialog d = keyDialog();
  const std::string pkText = std::string(d.pkLabel->text());
  const std::string pubText = std::string(d.pubKeyLabel->text());
  const std::string kept = "Another program has kept a copy of the private key.";
  auto read = [&] {
    clipboard.readBy();
    headless.frame(window, size);
  };

  // Read while the confirmation shows: said there, as part of the alert,
  // and under the private key.
  click(*d.copyButton);
  read();
  ASSERT_EQ(window.dialogs().size(), 2u);
  EXPECT_EQ(textsUnder(window.dialogs().back()->content()),
            (std::vector<std::string>{"Copy Successfully.", kept}));
  const ui::AccessibleTree tree = ui::describe(window, {});
  const auto alert = std::ranges::find(tree.nodes, ui::Role::Alert, &ui::AccessibleNode::role);
  ASSERT_NE(alert, tree.nodes.end());
  EXPECT_EQ(alert->name, "Copy Successfully. " + kept);
  EXPECT_EQ(textsUnder(d.dialog->content()), (std::vector<std::string>{pkText, kept, pubText}));

  // Read again on the next copy: the new confirmation says it, the key
  // dialog does not repeat it, nor for a report after the confirmation
  // went.
  click(window.dialogs().back()->dismissButton());
  click(*d.copyButton);
  read();
  EXPECT_EQ(textsUnder(window.dialogs().back()->content()),
            (std::vector<std::string>{"Copy Successfully.", kept}));
  click(window.dialogs().back()->dismissButton());
  read();
  ASSERT_EQ(window.dialogs().size(), 1u);
  EXPECT_EQ(textsUnder(d.dialog->content()), (std::vector<std::string>{pkText, kept, pubText}));

  // The public key warns of nothing.
  click(*d.copyPubKeyButton);
  read();
  EXPECT_EQ(textsUnder(window.dialogs().back()->content()),
            (std::vector<std::string>{"Copy Successfully."}));
  click(window.dialogs().back()->dismissButton());

  // A report that comes when the key dialog has gone shows nothing.
  click(*d.copyButton);
  click(window.dialogs().back()->dismissButton());
  click(d.dialog->dismissButton());
  read();
  EXPECT_TRUE(window.dialogs().empty());
}

TEST_F(KeyWindow, ACopyThatFailedSaysSoAndTheNextPressTriesAgain) {
  click(createButton());
  const KeyDialog d = keyDialog();
  struct Case {
    const char* name;
    bool clipboard;  // the platform made one
    ui::CopyResult result;
    const char* message;
  };
  const Case cases[] = {{"failed", true, ui::CopyResult::Failed, "Copy failed. Try again."},
                        {"failed again", true, ui::CopyResult::Failed, "Copy failed. Try again."},
                        {"no clipboard at all", false, {}, "Copy failed. Try again."},
                        {"then copied", true, ui::CopyResult::Copied, "Copy Successfully."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    window.attachClipboard(c.clipboard ? &clipboard : nullptr);
    clipboard.result = c.result;
    const std::size_t copies = clipboard.lengths.size();
    click(*d.copyButton);
    EXPECT_EQ(clipboard.lengths.size(), copies + (c.clipboard ? 1 : 0))
        << "each press tries the clipboard";
    ASSERT_EQ(window.dialogs().size(), 2u);
    const ui::Dialog& answer = *window.dialogs().back();
    auto& text = find<ui::Text>(ui::Role::Label, c.message, &answer.content());
    EXPECT_EQ(text.text(), c.message);
    EXPECT_EQ(answer.dismissButton().text(), "OK");
    EXPECT_EQ(window.focusedButton(), &answer.dismissButton());
    click(answer.dismissButton());
    ASSERT_EQ(window.dialogs().size(), 1u) << "the key dialog stays for another press";
  }
}

TEST_F(KeyWindow, TheAnswerOfTheClipboardAloneOpensTheDialogAfterACopy) {
  click(createButton());
  const KeyDialog d = keyDialog();
  clipboard.result.reset();
  struct Case {
    const char* name;
    ui::CopyResult answer;
    const char* message;
  };
  const Case cases[] = {{"copied", ui::CopyResult::Copied, "Copy Successfully."},
                        {"failed", ui::CopyResult::Failed, "Copy failed. Try again."},
                        {"copied on the next press", ui::CopyResult::Copied, "Copy Successfully."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    click(*d.copyButton);
    ASSERT_EQ(clipboard.waiting.size(), 1u) << "the press handed the text over";
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(headless.frame(window, size)) << "nothing ran";
    EXPECT_EQ(window.dialogs().size(), 1u) << "nothing shows while the copy waits";
    // The window answers meanwhile: the focus walks and comes back.
    key(ui::Key::Tab);
    EXPECT_EQ(window.focusedButton(), d.copyPubKeyButton);
    key(ui::Key::Tab, true);
    EXPECT_EQ(window.focusedButton(), d.copyButton);

    clipboard.answer(c.answer);
    EXPECT_EQ(window.dialogs().size(), 1u) << "the answer waits for the window's thread";
    EXPECT_TRUE(headless.frame(window, size)) << "the answer ran after the frame";
    ASSERT_EQ(window.dialogs().size(), 2u);
    const ui::Dialog& answer = *window.dialogs().back();
    EXPECT_EQ(find<ui::Text>(ui::Role::Label, c.message, &answer.content()).text(), c.message);
    EXPECT_EQ(window.focusedButton(), &answer.dismissButton());
    headless.frame(window, size);
    headless.advance(lookedAt);
    click(answer.dismissButton());
    ASSERT_EQ(window.dialogs().size(), 1u) << "the key dialog stays for another press";
  }
  EXPECT_EQ(clipboard.lengths, (std::vector<std::size_t>{51, 51, 51}));
}

TEST_F(KeyWindow, OfTwoCopiesWaitingTogetherOnlyTheLaterReports) {
  click(createButton());
  const KeyDialog d = keyDialog();
  clipboard.result.reset();
  struct Case {
    const char* name;
    ui::CopyResult earlier;
    ui::CopyResult later;
    // The earlier one is answered before the later press, though the
    // window has not heard it yet.
    bool earlierAnsweredFirst;
    const char* message;
  };
  const Case cases[] = {
      {"the earlier copied, the later failed", ui::CopyResult::Copied, ui::CopyResult::Failed,
       false, "Copy failed. Try again."},
      {"the earlier failed, the later copied", ui::CopyResult::Failed, ui::CopyResult::Copied,
       false, "Copy Successfully."},
      {"the earlier answered but unheard at the later press", ui::CopyResult::Copied,
       ui::CopyResult::Failed, true, "Copy failed. Try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    click(*d.copyButton);
    if (c.earlierAnsweredFirst) clipboard.answer(c.earlier);
    click(*d.copyPubKeyButton);
    EXPECT_EQ(window.dialogs().size(), 1u) << "the earlier answer showed nothing";
    if (!c.earlierAnsweredFirst) {
      clipboard.answer(c.earlier);
      headless.frame(window, size);
      EXPECT_EQ(window.dialogs().size(), 1u) << "the earlier answer showed nothing";
    }
    clipboard.answer(c.later);
    headless.frame(window, size);
    ASSERT_EQ(window.dialogs().size(), 2u) << "one dialog, the later copy's";
    const ui::Dialog& answer = *window.dialogs().back();
    EXPECT_EQ(find<ui::Text>(ui::Role::Label, c.message, &answer.content()).text(), c.message);
    headless.frame(window, size);
    headless.advance(lookedAt);
    click(answer.dismissButton());
    ASSERT_EQ(window.dialogs().size(), 1u);
    EXPECT_TRUE(clipboard.waiting.empty());
  }
  EXPECT_EQ(clipboard.sensitivities.back(), ui::Sensitivity::Plain) << "the later copy's text";
}

TEST_F(KeyWindow, AnAnswerThatComesAfterTheCloseBeganShowsNothing) {
  click(createButton());
  const KeyDialog d = keyDialog();
  clipboard.result.reset();
  click(*d.copyButton);
  window.beginClose();
  clipboard.answer(ui::CopyResult::Copied);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(headless.frame(window, size)) << "nothing ran";
  EXPECT_EQ(window.dialogs().size(), 1u);
  EXPECT_EQ(clipboard.lengths, (std::vector<std::size_t>{51})) << "the text was handed over";
}

// An answer belongs to the dialog that asked. Once that dialog is gone, a
// late answer must not open "Copy Successfully." over the next key's
// dialog: the clipboard holds the earlier key, and a user who keeps the key
// just confirmed would keep a private key that belongs to no public one
// they have.
TEST_F(KeyWindow, AnAnswerForAKeyDialogThatHasGoneShowsNothing) {
  struct Case {
    const char* name;
    ui::CopyResult answer;
    // The answer is in before the press on OK, and heard after the frame
    // that handles it, with the close; otherwise it comes later.
    bool answeredWithTheClose;
    bool nextKeyOpen;  // a new key's dialog is open when the answer is heard
  };
  const Case cases[] = {
      {"copied, with the next key's dialog open", ui::CopyResult::Copied, false, true},
      {"failed, with the next key's dialog open", ui::CopyResult::Failed, false, true},
      {"copied, over the main window", ui::CopyResult::Copied, false, false},
      {"copied, heard in the frame that closed it", ui::CopyResult::Copied, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    click(createButton());
    const KeyDialog first = keyDialog();
    clipboard.result.reset();
    click(*first.copyButton);
    ASSERT_EQ(clipboard.waiting.size(), 1u) << "the copy waits for the server";
    if (c.answeredWithTheClose) clipboard.answer(c.answer);
    click(first.dialog->dismissButton());
    ASSERT_TRUE(window.dialogs().empty());
    std::string shown;
    if (c.nextKeyOpen) {
      click(createButton());
      ASSERT_EQ(window.dialogs().size(), 1u);
      shown = keyText(*keyDialog().pkLabel, "Private Key: ");
    }

    if (!c.answeredWithTheClose) clipboard.answer(c.answer);
    for (int i = 0; i < 3; ++i) headless.frame(window, size);
    ASSERT_EQ(window.dialogs().size(), c.nextKeyOpen ? 1u : 0u) << "no word over another dialog";
    if (!c.nextKeyOpen) continue;
    const KeyDialog next = keyDialog();
    EXPECT_EQ(keyText(*next.pkLabel, "Private Key: "), shown);
    EXPECT_EQ(window.focusedButton(), next.copyButton);

    // The next key's own copy still reports, over its own dialog.
    clipboard.result = ui::CopyResult::Copied;
    click(*next.copyButton);
    ASSERT_EQ(window.dialogs().size(), 2u);
    EXPECT_EQ(clipboard.writes.back(), shown);
    click(window.dialogs().back()->dismissButton());
    click(next.dialog->dismissButton());
    ASSERT_TRUE(window.dialogs().empty());
  }
}

TEST_F(KeyWindow, CreateButtonIsDeadWhileTheKeyDialogIsShown) {
  click(createButton());
  const std::string shown(keyDialog().pkLabel->text());
  click(createButton());
  ASSERT_EQ(window.dialogs().size(), 1u);
  EXPECT_EQ(keyDialog().pkLabel->text(), shown);
}

TEST_F(KeyWindow, InTheNarrowestWindowOnlyThePrivateKeyWraps) {
  size = window.minimumSize(headless.style());
  headless.frame(window, size);
  click(createButton());
  const KeyDialog d = keyDialog();
  EXPECT_LE(d.dialog->box().width, size.width);
  const auto& pkLines = d.pkLabel->lines();
  ASSERT_GE(pkLines.size(), 4u) << "the private key text continues on further lines";
  std::string joined;
  for (std::size_t i = 2; i < pkLines.size(); ++i) joined += pkLines[i];
  EXPECT_EQ(joined, keyText(*d.pkLabel, "Private Key: ")) << "broken between characters only";
  EXPECT_EQ(d.pubKeyLabel->lines().size(), 3u) << "the public key text is never broken";
}

TEST_F(KeyWindow, KeyboardAloneCreatesAndCopies) {
  key(ui::Key::Enter);
  ASSERT_EQ(window.dialogs().size(), 1u);
  const KeyDialog d = keyDialog();
  key(ui::Key::Enter);  // Copy PrivateKey has the focus
  ASSERT_EQ(clipboard.writes.size(), 1u);
  EXPECT_EQ(clipboard.writes[0], keyText(*d.pkLabel, "Private Key: "));
  key(ui::Key::Enter);  // OK of the confirmation
  ASSERT_EQ(window.dialogs().size(), 1u);
  EXPECT_EQ(window.focusedButton(), d.copyButton);
  key(ui::Key::Tab);
  key(ui::Key::Space);
  ASSERT_EQ(clipboard.writes.size(), 2u);
  EXPECT_EQ(clipboard.writes[1], keyText(*d.pubKeyLabel, "Public Key: "));
}

// A key meant for one layer must not act on a dialog it opened before the
// user could see it; once the dialog has been on screen, it is live.
TEST_F(KeyWindow, KeysBeforeANewDialogHasBeenSeenAreDropped) {
  // A fast double Enter on "Create PrivateKey": the dialog opens, nothing is
  // copied.
  window.keyPressed(ui::Key::Enter, false, headless.now());
  window.keyPressed(ui::Key::Enter, false, headless.now());
  while (headless.frame(window, size)) {
  }
  ASSERT_EQ(window.dialogs().size(), 1u);
  const KeyDialog d = keyDialog();
  EXPECT_TRUE(clipboard.writes.empty());
  EXPECT_EQ(window.focusedButton(), d.copyButton);

  // Enter 400 ms later presses "Copy PrivateKey".
  headless.advance(std::chrono::milliseconds(400));
  window.keyPressed(ui::Key::Enter, false, headless.now());
  // A second Enter right after it: the confirmation is just as new, so it
  // stays open.
  window.keyPressed(ui::Key::Enter, false, headless.now());
  while (headless.frame(window, size)) {
  }
  ASSERT_EQ(clipboard.writes.size(), 1u);
  EXPECT_EQ(clipboard.writes[0], keyText(*d.pkLabel, "Private Key: "));
  ASSERT_EQ(window.dialogs().size(), 2u) << "the confirmation is still open";

  // The key dialog under a dismissed confirmation is no new dialog: it takes
  // the next key at once.
  headless.advance(lookedAt);
  window.keyPressed(ui::Key::Enter, false, headless.now());  // OK
  window.keyPressed(ui::Key::Tab, false, headless.now());
  window.keyPressed(ui::Key::Space, false, headless.now());  // Copy PubKey
  while (headless.frame(window, size)) {
  }
  ASSERT_EQ(clipboard.writes.size(), 2u);
  EXPECT_EQ(clipboard.writes[1], keyText(*d.pubKeyLabel, "Public Key: "));
}

// A new content scale as the shell takes it from the platform: the
// platform's window keeps its size in units (twice the pixels at 2x), and
// its minimum size follows the open dialogs at the new scale, growing the
// window where it is too small. Back at 1x, the window is as it was.
TEST_F(KeyWindow, AChangedScaleKeepsThePlatformWindowsSizeInUnits) {
  const desktop::null::NullWindow& surface = headless.surface();
  click(createButton());
  const ui::Size at1 = surface.size();
  ASSERT_EQ(at1.width, size.width);
  const ui::Size minimumAt1 = window.minimumSize(headless.style());
  EXPECT_EQ(surface.minimumSize().width, std::ceil(minimumAt1.width));

  headless.setScale(2, window);
  const ui::Size minimumAt2 = window.minimumSize(headless.style());
  EXPECT_EQ(surface.minimumSize().width, std::ceil(minimumAt2.width));
  EXPECT_EQ(surface.minimumSize().height, std::ceil(minimumAt2.height));
  EXPECT_EQ(surface.size().width, std::max(2 * at1.width, std::ceil(minimumAt2.width)));
  EXPECT_EQ(surface.size().height, std::max(2 * at1.height, std::ceil(minimumAt2.height)));

  headless.setScale(1, window);
  EXPECT_EQ(surface.minimumSize().width, std::ceil(minimumAt1.width));
  EXPECT_EQ(surface.minimumSize().height, std::ceil(minimumAt1.height));
}

// A new content scale while the key dialog is open: fonts, logo and dialog
// are laid out again at it, the logo from the picture drawn for it, and the
// smallest window still holds the dialog whole. Back at 1x, all is as it
// was.
TEST_F(KeyWindow, AChangedScaleLaysEverythingOutAgainAtIt) {
  click(createButton());
  const auto& logo = find<ui::Image>(ui::Role::Image, "", window.content());
  const ui::Rect boxAt1 = keyDialog().dialog->box();
  const ui::Rect buttonAt1 = keyDialog().copyButton->area();

  struct Case {
    float scale;
    const std::uint8_t* picture;  // the logo's picture drawn at that scale
  };
  const Case cases[] = {{2, resources::LogoPictures[1].resource.content.data()},
                        {1.5f, resources::LogoPictures[1].resource.content.data()},
                        {3, resources::LogoPictures[2].resource.content.data()},
                        {1, resources::ResourceQzrPng.content.data()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scale);
    headless.setScale(c.scale);
    const ui::Style& style = headless.style();
    EXPECT_FLOAT_EQ(style.textSize, ui::textSizeUnits * c.scale);
    size = window.minimumSize(style);
    headless.frame(window, size);

    EXPECT_FLOAT_EQ(logo.area().width, 450 * c.scale);
    EXPECT_FLOAT_EQ(logo.area().height, 300 * c.scale);
    EXPECT_EQ(logo.sourceFor(style).png.data(), c.picture);

    const KeyDialog d = keyDialog();
    const ui::Rect box = d.dialog->box();
    const ui::Size whole = d.dialog->boxSize(style, {FLT_MAX, FLT_MAX});
    EXPECT_FLOAT_EQ(box.width, whole.width) << "the smallest window holds the dialog whole";
    EXPECT_FLOAT_EQ(box.height, whole.height);
    EXPECT_LE(box.y + box.height, size.height);
    // Glyph advances snap to whole pixels, so text grows a little less or
    // more than the scale.
    EXPECT_NEAR(box.width / boxAt1.width, c.scale, 0.1 * c.scale) << "it grew with the text";
    EXPECT_NEAR(d.copyButton->area().height, buttonAt1.height * c.scale, c.scale);
    EXPECT_EQ(d.pubKeyLabel->lines().size(), 3u) << "the public key is never broken";
  }
  EXPECT_FLOAT_EQ(keyDialog().dialog->box().width, boxAt1.width);
  EXPECT_FLOAT_EQ(keyDialog().copyButton->area().height, buttonAt1.height);
}

// Everything a frame drew, to compare two frames for equality.
struct Picture {
  std::vector<ImDrawVert> vertices;
  std::vector<ImDrawIdx> indices;
  bool operator==(const Picture& other) const {
    auto same = [](const ImDrawVert& a, const ImDrawVert& b) {
      return a.pos.x == b.pos.x && a.pos.y == b.pos.y && a.uv.x == b.uv.x && a.uv.y == b.uv.y &&
             a.col == b.col;
    };
    return indices == other.indices &&
           std::equal(vertices.begin(), vertices.end(), other.vertices.begin(),
                      other.vertices.end(), same);
  }
};

Picture pictureOf(const ImDrawData& data) {
  Picture p;
  for (int l = 0; l < data.CmdListsCount; ++l) {
    const ImDrawList& list = *data.CmdLists[l];
    p.vertices.insert(p.vertices.end(), list.VtxBuffer.begin(), list.VtxBuffer.end());
    p.indices.insert(p.indices.end(), list.IdxBuffer.begin(), list.IdxBuffer.end());
  }
  return p;
}

// Escape closes the uppermost dialog exactly as its OK would, however OK is
// reached: the focus goes back to the button that opened the dialog, and
// the main window ends up drawn exactly as before the first press.
TEST_F(KeyWindow, EscapeAndOkCloseTheUppermostDialogAlike) {
  struct Case {
    const char* name;
    std::function<void()> dismiss;
  };
  const Case cases[] = {
      {"Escape", [this] { key(ui::Key::Escape); }},
      {"Enter on OK",
       [this] {
         // OK follows Copy PubKey, and is the confirmation's only button.
         key(ui::Key::Tab);
         key(ui::Key::Enter);
       }},
      {"a click on OK",
       [this] {
         click(window.dialogs().back()->dismissButton());
         window.pointerMoved(-1, -1);  // off the window again, so nothing is hovered
         headless.frame(window, size);
       }},
  };
  const Picture before = pictureOf(headless.drawData());
  const std::vector<std::uint32_t> pixelsBefore = headless.pixels().pixels;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    key(ui::Key::Enter);  // Create PrivateKey
    key(ui::Key::Tab);
    key(ui::Key::Enter);  // Copy PubKey
    ASSERT_EQ(window.dialogs().size(), 2u);
    EXPECT_NE(headless.pixels().pixels, pixelsBefore) << "the dialogs show";
    const ui::Button* copyPubKey = keyDialog().copyPubKeyButton;

    c.dismiss();
    ASSERT_EQ(window.dialogs().size(), 1u) << "the confirmation alone closes";
    EXPECT_EQ(window.focusedButton(), copyPubKey) << "focus back on the button that opened it";

    c.dismiss();
    EXPECT_TRUE(window.dialogs().empty());
    EXPECT_EQ(window.focusedButton(), &createButton());
    EXPECT_TRUE(pictureOf(headless.drawData()) == before) << "the main window looks as before";
    EXPECT_EQ(headless.pixels().pixels, pixelsBefore) << "every pixel as before";
  }
  EXPECT_EQ(clipboard.writes.size(), 3u);
}

TEST_F(KeyWindow, EscapeOnTheMainWindowDoesNothing) {
  const Picture before = pictureOf(headless.drawData());
  window.keyPressed(ui::Key::Escape, false, headless.now());
  EXPECT_FALSE(headless.frame(window, size)) << "no action ran";
  EXPECT_TRUE(window.dialogs().empty());
  EXPECT_EQ(window.focusedButton(), &createButton());
  EXPECT_TRUE(pictureOf(headless.drawData()) == before);
}

TEST_F(KeyWindow, ClosingWindowCopiesNothingAndConfirmsNothing) {
  click(createButton());
  const KeyDialog d = keyDialog();
  window.beginClose();
  click(*d.copyButton);
  EXPECT_TRUE(clipboard.writes.empty());
  EXPECT_EQ(window.dialogs().size(), 1u);
}

class FailingKeyWindow : public KeyWindow {
 protected:
  void SetUp() override {
    source = [](std::uint8_t*, std::size_t) -> ssize_t {
      errno = EIO;
      return -1;
    };
    KeyWindow::SetUp();
  }
};

TEST_F(FailingKeyWindow, FailedGenerationWritesTheLineAndOpensNoDialog) {
  testing::internal::CaptureStdout();
  click(createButton());
  ASSERT_TRUE(output::drain(std::chrono::seconds(10)));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(window.dialogs().empty());
  EXPECT_EQ(out, "Failed to generate private key:  error feeding crypto-rand numbers to seed "
                 "ephemeral private key: " +
                     std::string(std::strerror(EIO)) + "\n");
  // The window stays usable.
  EXPECT_EQ(window.focusedButton(), &createButton());
}

// A derivation that fails its known answers, as with a broken library.
class SelfTestFailingKeyWindow : public KeyWindow {
 protected:
  void SetUp() override {
    wrongAnswer.publicText = "QZ5p78kHbL33Rn3JWkTWRE2B9uz6gy4r1KbfAKLNQGE3ovMBS5bv";
    selfTest = &failingSelfTest;
    KeyWindow::SetUp();
  }
  keys::KnownAnswer wrongAnswer = keys::publishedAnswers[0];
  keys::SelfTest failingSelfTest{std::span(&wrongAnswer, 1)};
};

TEST_F(SelfTestFailingKeyWindow, WritesTheLineAndOpensNoDialog) {
  for (int press = 0; press < 2; ++press) {
    SCOPED_TRACE(press);
    testing::internal::CaptureStdout();
    click(createButton());
    ASSERT_TRUE(output::drain(std::chrono::seconds(10)));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Failed to generate private key:  self-test failed: wrong public key text for the "
              "scalar 1\n");
    EXPECT_TRUE(window.dialogs().empty());
    EXPECT_EQ(window.focusedButton(), &createButton()) << "the window stays usable";
  }
  EXPECT_TRUE(clipboard.writes.empty());
}

// WCAG's relative luminance of a 0xAARRGGBB pixel, and the contrast of two.
double luminance(std::uint32_t pixel) {
  double sum = 0;
  const double weights[3] = {0.2126, 0.7152, 0.0722};
  for (int i = 0; i < 3; ++i) {
    const double c = ((pixel >> (16 - 8 * i)) & 0xFF) / 255.0;
    sum += weights[i] * (c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
  }
  return sum;
}

double contrast(double a, double b) { return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05); }

// The window as it is drawn, in each variant and at two scales: its
// background is the theme's, and the create button's label reads on the
// button (its darkest and lightest pixels at least 4.5 : 1 apart).
TEST_F(KeyWindow, EachThemeAsDrawnHasItsBackgroundAndAReadableButton) {
  struct Case {
    ui::Variant variant;
    float scale;
  };
  for (const Case c : {Case{ui::Variant::Light, 1}, Case{ui::Variant::Dark, 1},
                       Case{ui::Variant::Dark, 2}}) {
    SCOPED_TRACE(testing::Message() << "dark " << (c.variant == ui::Variant::Dark) << " scale "
                                    << c.scale);
    headless.setVariant(c.variant);
    headless.setScale(c.scale);
    const ui::Size at = window.initialSize(headless.style());
    headless.frame(window, at);
    const ui::Canvas canvas = headless.pixels();
    ASSERT_EQ(canvas.width, static_cast<int>(at.width));
    const ImU32 ground = ui::themeFor(c.variant).background;
    const std::uint32_t expected = 0xFF000000u | (ground >> IM_COL32_R_SHIFT & 0xFF) << 16 |
                                   (ground >> IM_COL32_G_SHIFT & 0xFF) << 8 |
                                   (ground >> IM_COL32_B_SHIFT & 0xFF);
    EXPECT_EQ(canvas.at(1, 1), expected);

    const ui::Rect button = createButton().area();
    double darkest = 1, lightest = 0;
    // Inside the border and the focus ring: the label on the button's face.
    const int inset = static_cast<int>(4 * c.scale);
    const int left = static_cast<int>(button.x) + inset;
    const int right = static_cast<int>(button.x + button.width) - inset;
    const int top = static_cast<int>(button.y) + inset;
    const int bottom = static_cast<int>(button.y + button.height) - inset;
    for (int y = top; y < bottom; ++y) {
      for (int x = left; x < right; ++x) {
        const double l = luminance(canvas.at(x, y));
        darkest = std::min(darkest, l);
        lightest = std::max(lightest, l);
      }
    }
    EXPECT_GE(contrast(darkest, lightest), 4.5);
  }
}

}  // namespace
