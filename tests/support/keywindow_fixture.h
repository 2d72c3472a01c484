// The key window driven through the headless widget layer, as the tests of
// its behaviour, its memory and its accessibility all start it: the real
// window with a random source and self-test of the test's choosing, a
// clipboard that records what it is given, and input as a person gives it.
// Widgets are found by role and name, as a screen reader finds them, never
// by their place among their siblings.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/null/null_headless.h"
#include "keys/keys.h"
#include "cmd/keywindow.h"
#include "support/clipboards.h"
#include "support/input.h"
#include "ui/widgets.h"
#include "ui/window.h"

namespace keywindow_testing {

// Records every copy: its length and sensitivity always, its text only
// while `keepTexts` is set (a test that looks for stray copies of a key
// clears it, so the record is no copy). It answers at once with `result`,
// or, while that is empty, keeps the copies waiting until answer().
class RecordingClipboard : public test_support::HeldClipboard {
 public:
  void setContent(std::string_view text, ui::Sensitivity sensitivity, Done done,
                  Kept kept) override {
    if (keepTexts) writes.emplace_back(text);
    lengths.push_back(text.size());
    sensitivities.push_back(sensitivity);
    if (result) {
      done(*result);
      latestKept = std::move(kept);
    } else {
      HeldClipboard::setContent(text, sensitivity, std::move(done), std::move(kept));
    }
  }
  // Answers the oldest waiting copy, as a serving thread would, here on the
  // test's thread. Fails the test when none waits.
  void answer(ui::CopyResult answer) {
    ASSERT_FALSE(waiting.empty()) << "no copy waits for an answer";
    HeldClipboard::answer(answer);
  }
  // What the next copies report at once; empty: they wait for answer().
  std::optional<ui::CopyResult> result = ui::CopyResult::Copied;
  bool keepTexts = true;
  std::vector<std::string> writes;
  std::vector<std::size_t> lengths;
  std::vector<ui::Sensitivity> sensitivities;
};

class KeyWindowFixture : public testing::Test {
 protected:
  // Builds the main window with `source` and `selfTest` as they are then:
  // a derived fixture sets them first.
  void SetUp() override {
    keywindow::buildMainWindow(window, source, *selfTest);
    window.attachClipboard(&clipboard);
    size = window.initialSize(headless.style());
    headless.frame(window, size);
  }

  // A press as a person makes it: then a frame lays out and draws what the
  // action built, and they look at it before the next input.
  void click(const ui::Button& button) {
    headless.click(window, button, size);
    headless.frame(window, size);
    headless.advance(test_support::lookedAt);
  }
  void key(ui::Key k, bool shift = false) {
    test_support::pressKey(headless, window, size, k, shift);
  }

  // The widget of `role` named `name` under `root` (the uppermost layer's
  // content and dismiss button when none is given, or the main window's
  // content when no dialog is open), of type W. A button's name is its
  // caption; a label is found by the start of its text, its heading. Fails
  // the test, and returns the first widget that has the role, when there is
  // no such widget.
  template <class W>
  W& find(ui::Role role, std::string_view name, ui::Widget* root = nullptr) {
    std::vector<ui::Widget*> roots;
    if (root) {
      roots.push_back(root);
    } else if (!window.dialogs().empty()) {
      roots.push_back(&window.dialogs().back()->content());
      roots.push_back(&window.dialogs().back()->dismissButton());
    } else {
      roots.push_back(window.content());
    }
    ui::Widget* found = nullptr;
    const std::function<void(ui::Widget&)> walk = [&](ui::Widget& widget) {
      if (found) return;
      const std::string_view text = widget.accessibleText();
      const bool named = role == ui::Role::Label ? text.substr(0, name.size()) == name
                                                 : text == name;
      if (widget.role() == role && named && dynamic_cast<W*>(&widget)) {
        found = &widget;
        return;
      }
      widget.visitChildren(walk);
    };
    for (ui::Widget* r : roots) walk(*r);
    if (!found) {
      ADD_FAILURE() << "no widget named \"" << name << "\"";
      throw std::runtime_error("no such widget");
    }
    return dynamic_cast<W&>(*found);
  }
  ui::Button& button(std::string_view caption, ui::Widget* root = nullptr) {
    return find<ui::Button>(ui::Role::PushButton, caption, root);
  }
  ui::Label& label(std::string_view heading, ui::Widget* root = nullptr) {
    return find<ui::Label>(ui::Role::Label, heading, root);
  }
  ui::Button& createButton() { return button("Create PrivateKey", window.content()); }

  keys::RandomSource source = keys::osRandom;
  keys::SelfTest* selfTest = &keys::processSelfTest();
  desktop::Headless headless;
  ui::Window window{keywindow::windowTitle};
  RecordingClipboard clipboard;
  ui::Size size;
};

}  // namespace keywindow_testing
