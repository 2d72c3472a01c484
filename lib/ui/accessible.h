// What assistive technologies may know of a window: a snapshot of its
// accessible objects, built from the widget tree on the main thread and read
// by the accessibility bridge on a thread of its own. A snapshot is a plain
// value; it refers to no widget, so it stays valid after the tree changes.
//
// Only what is drawn is described: the window (a frame), its content's
// leaves (labels, texts, buttons, images; containers only arrange them and
// are left out), and each dialog layer with its content and dismiss button.
// A dialog with no title whose content has no buttons is a message: an
// alert, named by its text. Labels and bare text objects are both labels.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "secret/secret.h"
#include "ui/widgets.h"
#include "ui/window.h"

namespace ui {

// The copy of a text as a label shows it. Labels may hold key material, so
// the copy lives in locked memory and is wiped with the node that holds it.
using ShownText = secret::String;

struct AccessibleStates {
  bool enabled = false;    // takes presses (a button on the uppermost layer), or not greyed
  bool focusable = false;  // a button on the uppermost layer
  bool focused = false;    // the keyboard focus of the uppermost layer
  bool modal = false;      // a dialog layer
  bool active = false;     // the frame, while its window has the input focus
  bool operator==(const AccessibleStates&) const = default;
};

struct AccessibleNode {
  AccessibleNode() = default;
  AccessibleNode(const AccessibleNode&) = default;
  AccessibleNode(AccessibleNode&&) = default;
  // Assignment could free a text's old buffer unwiped; nodes are made and
  // destroyed, never overwritten.
  AccessibleNode& operator=(const AccessibleNode&) = delete;
  AccessibleNode& operator=(AccessibleNode&&) = delete;
  ~AccessibleNode();

  std::uint64_t identity = 0;  // the widget's, layer's or window's identity()
  std::uint64_t parent = 0;    // 0 for the frame
  Role role = Role::Label;
  // Empty for a label: its name is its text, kept once, in `text`.
  std::string name;
  ShownText text;  // labels: exactly the text drawn; empty otherwise
  Rect extents;    // screen coordinates
  AccessibleStates states;
  bool operator==(const AccessibleNode&) const = default;
};

struct AccessibleTree {
  // Pre-order: the frame first, every parent before its children, children
  // in drawing order.
  std::vector<AccessibleNode> nodes;
  std::uint64_t focus = 0;  // the focused button's identity, 0 for none
  bool operator==(const AccessibleTree&) const = default;
};

// Where the window is on the screen, from the platform.
struct Placement {
  float x = 0;  // the content area's top left, in screen coordinates
  float y = 0;
  float width = 0;  // the content area's size, in screen coordinates
  float height = 0;
  float pixelsPerCoordinate = 1;  // layout pixels per screen coordinate
  bool active = false;            // the window has the input focus
};

// The window as laid out by its last frame. Main thread only.
[[nodiscard]] AccessibleTree describe(const Window& window, const Placement& placement);

}  // namespace ui
