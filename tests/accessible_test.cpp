// What a screen reader is given: the accessibility snapshot of the key
// window, and presses from outside the pointer and keyboard.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/accessible.h"
#include "desktop/null/null_headless.h"
#include "cmd/keywindow.h"
#include "support/keywindow_fixture.h"
#include "support/random_sources.h"
#include "ui/widgets.h"
#include "ui/window.h"

namespace {

using ui::AccessibleNode;
using ui::AccessibleTree;
using ui::Role;

class KeyWindowTree : public keywindow_testing::KeyWindowFixture {
 protected:
  // The scalar 1: a fixed pair, so that texts can be compared.
  KeyWindowTree() { source = test_support::scalarOne; }
  void SetUp() override {
    KeyWindowFixture::SetUp();
    frame();
  }
  // A frame that handles the input, one that lays out what an action
  // built, then the time it takes to see it: every dialog on screen takes
  // the next input.
  void frame() {
    headless.frame(window, size);
    headless.frame(window, size);
    headless.advance(ui::newDialogGuard);
  }
  AccessibleTree tree() const { return ui::describe(window, placement); }
  // The last node (the uppermost layer's) named `name` with `role`; fails
  // the test when there is none.
  static const AccessibleNode& node(const AccessibleTree& tree, Role role,
                                    const std::string& name) {
    for (auto n = tree.nodes.rbegin(); n != tree.nodes.rend(); ++n) {
      if (n->role == role && n->name == name) return *n;
    }
    ADD_FAILURE() << "no node named " << name;
    return tree.nodes.front();
  }
  void press(const std::string& name) {
    window.activate(node(tree(), Role::PushButton, name).identity, headless.now());
    frame();
  }

  // Two layout pixels per screen coordinate, and the window away from the
  // origin, so that extents show both conversions.
  ui::Placement placement{100, 50, 0, 0, 2, true};
};

TEST_F(KeyWindowTree, MainWindowIsAFrameWithTheLogoAndTheFocusedCreateButton) {
  placement.width = size.width / 2;
  placement.height = size.height / 2;
  const AccessibleTree t = tree();
  ASSERT_EQ(t.nodes.size(), 3u);
  const AccessibleNode& frameNode = t.nodes[0];
  EXPECT_EQ(frameNode.role, Role::Frame);
  EXPECT_EQ(frameNode.name, "Generate QZR Account Key");
  EXPECT_EQ(frameNode.parent, 0u);
  EXPECT_EQ(frameNode.extents, (ui::Rect{100, 50, size.width / 2, size.height / 2}));
  EXPECT_TRUE(frameNode.states.active);

  EXPECT_EQ(t.nodes[1].role, Role::Image);
  const AccessibleNode& create = t.nodes[2];
  EXPECT_EQ(create.role, Role::PushButton);
  EXPECT_EQ(create.name, "Create PrivateKey");
  for (const AccessibleNode* n : {&t.nodes[1], &create}) {
    EXPECT_EQ(n->parent, frameNode.identity) << n->name;
  }
  EXPECT_TRUE(create.states.enabled && create.states.focusable && create.states.focused);
  EXPECT_EQ(t.focus, create.identity);

  // Extents on the screen: the placement's origin plus the layout area at
  // half the pixels.
  const ui::Rect area = window.topButtons().at(0)->area();
  EXPECT_EQ(create.extents,
            (ui::Rect{100 + area.x / 2, 50 + area.y / 2, area.width / 2, area.height / 2}));
  EXPECT_EQ(tree(), t) << "the same window gives the same snapshot";
}

TEST_F(KeyWindowTree, KeyDialogShowsItsLabelsExactlyAndTakesTheFocus) {
  const std::uint64_t create = node(tree(), Role::PushButton, "Create PrivateKey").identity;
  press("Create PrivateKey");
  const AccessibleTree t = tree();

  const AccessibleNode& dialog = node(t, Role::Dialog, "QZR Light Keys:");
  EXPECT_TRUE(dialog.states.modal);
  EXPECT_EQ(dialog.parent, t.nodes[0].identity);
  std::vector<std::string> inDialog;  // a label's text, a button's name
  for (const AccessibleNode& n : t.nodes) {
    if (n.parent == dialog.identity) {
      inDialog.emplace_back(n.role == Role::Label ? std::string_view(n.text)
                                                  : std::string_view(n.name));
    }
  }
  // The published pair of the scalar 1.
  const std::string pk = "5HpHagT65TZzG1PH3CSu63k8DbpvD8s5ip4nEB3kEsreAnchuDf";
  const std::string pub = "QZ5p78kHbL33Rn3JWkTWRE2B9uz6gy4r1KbfAKLNQGE3ovMBS5bu";
  EXPECT_EQ(inDialog, (std::vector<std::string>{"Private Key: \n\n" + pk, "Copy PrivateKey",
                                                "Public Key: \n\n" + pub, "Copy PubKey", "OK"}));
  EXPECT_EQ(t.focus, node(t, Role::PushButton, "Copy PrivateKey").identity);

  // The button beneath the dialog is shown but takes no presses.
  for (const AccessibleNode& n : t.nodes) {
    if (n.identity != create) continue;
    EXPECT_FALSE(n.states.enabled || n.states.focusable || n.states.focused);
  }
}

// Focus order and the snapshot walk the widget tree the same way: Tab
// visits the uppermost layer's buttons in the order a screen reader lists
// them, and comes back round to the first.
TEST_F(KeyWindowTree, TabVisitsTheButtonsInTheSnapshotsOrder) {
  press("Create PrivateKey");
  const AccessibleTree t = tree();
  const std::uint64_t dialog = node(t, Role::Dialog, "QZR Light Keys:").identity;
  std::vector<std::uint64_t> listed;
  for (const AccessibleNode& n : t.nodes) {
    if (n.parent == dialog && n.role == Role::PushButton) listed.push_back(n.identity);
  }
  ASSERT_EQ(listed.size(), 3u);
  std::vector<std::uint64_t> visited{tree().focus};
  for (std::size_t i = 0; i < listed.size(); ++i) {
    window.keyPressed(ui::Key::Tab, false, headless.now());
    frame();
    visited.push_back(tree().focus);
  }
  listed.push_back(listed.front());
  EXPECT_EQ(visited, listed);
}

TEST_F(KeyWindowTree, ConfirmationIsAnAlertNamedByItsText) {
  press("Create PrivateKey");
  press("Copy PrivateKey");
  const AccessibleTree t = tree();
  const AccessibleNode& alert = node(t, Role::Alert, "Copy Successfully.");
  EXPECT_TRUE(alert.states.modal);
  const AccessibleNode& text = t.nodes.at(
      static_cast<std::size_t>(&alert - t.nodes.data()) + 1);  // its first child
  EXPECT_EQ(text.role, Role::Label);
  EXPECT_EQ(text.parent, alert.identity);
  EXPECT_EQ(text.text, "Copy Successfully.");
  EXPECT_EQ(t.focus, node(t, Role::PushButton, "OK").identity);
  EXPECT_EQ(node(t, Role::Dialog, "QZR Light Keys:").role, Role::Dialog)
      << "the key dialog, with a title and buttons, stays a dialog";
  EXPECT_FALSE(node(t, Role::PushButton, "Copy PubKey").states.enabled);
}

TEST_F(KeyWindowTree, ActivationPressesOnlyWhatTheUppermostLayerHolds) {
  const std::uint64_t create = node(tree(), Role::PushButton, "Create PrivateKey").identity;
  press("Create PrivateKey");
  const AccessibleTree withDialog = tree();
  const std::uint64_t dialog = node(withDialog, Role::Dialog, "QZR Light Keys:").identity;
  const std::uint64_t copyPub = node(withDialog, Role::PushButton, "Copy PubKey").identity;

  struct Case {
    const char* name;
    std::uint64_t identity;
  };
  for (const Case& c : {Case{"the create button beneath the dialog", create},
                        Case{"the dialog itself, no button", dialog},
                        Case{"an identity nothing has", 0}}) {
    SCOPED_TRACE(c.name);
    window.activate(c.identity, headless.now());
    frame();
    EXPECT_EQ(window.dialogs().size(), 1u);
    EXPECT_EQ(tree(), withDialog) << "nothing moved, not even the focus";
  }

  // A press on a button of the uppermost layer focuses it, then runs its
  // action after the frame, as a key press would.
  window.activate(copyPub, headless.now());
  EXPECT_EQ(window.dialogs().size(), 1u) << "nothing runs before a frame handles it";
  frame();
  ASSERT_EQ(window.dialogs().size(), 2u);
  window.activate(node(tree(), Role::PushButton, "OK").identity, headless.now());  // the confirmation's
  frame();
  ASSERT_EQ(window.dialogs().size(), 1u);
  EXPECT_EQ(tree().focus, copyPub) << "the pressed button kept the focus";
}

TEST_F(KeyWindowTree, ActivationIsInputThatANewDialogDropsAtFirst) {
  window.activate(node(tree(), Role::PushButton, "Create PrivateKey").identity, headless.now());
  headless.frame(window, size);
  headless.frame(window, size);
  const std::uint64_t copy = node(tree(), Role::PushButton, "Copy PrivateKey").identity;
  // The dialog has just been put on screen: a press this early is dropped,
  // as a key press would be.
  window.activate(copy, headless.now());
  headless.frame(window, size);
  headless.frame(window, size);
  EXPECT_EQ(window.dialogs().size(), 1u);
  headless.advance(ui::newDialogGuard);
  window.activate(copy, headless.now());
  frame();
  EXPECT_EQ(window.dialogs().size(), 2u) << "once the dialog takes input, the press counts";
}

TEST_F(KeyWindowTree, ADialogMadeAgainHasNewIdentities) {
  press("Create PrivateKey");
  const std::uint64_t first = node(tree(), Role::Dialog, "QZR Light Keys:").identity;
  const std::uint64_t firstOk = node(tree(), Role::PushButton, "OK").identity;
  press("OK");
  window.activate(firstOk, headless.now());  // gone with its dialog: no press
  frame();
  EXPECT_TRUE(window.dialogs().empty());
  press("Create PrivateKey");
  EXPECT_NE(node(tree(), Role::Dialog, "QZR Light Keys:").identity, first);
  EXPECT_NE(node(tree(), Role::PushButton, "OK").identity, firstOk);
}

}  // namespace
