/*
 * Builds a flat, pre-order snapshot of a window for assistive technologies. A Describer appends
 * nodes to the tree's vector and converts layout-pixel areas to screen coordinates. describe()
 * adds the frame, then the content's leaves, then each dialog with its content and dismiss button,
 * and last marks the focused button. Buttons take presses only on the uppermost layer, so any open
 * dialog disables the content's buttons.
 */
#include "ui/accessible.h"

#include <string.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

namespace ui {
namespace {

class Describer {
 public:
  Describer(AccessibleTree& tree, const Placement& placement)
      : tree_(tree), placement_(placement) {}

  // Divides by pixelsPerCoordinate and offsets by the placement: with k = 2 and placement.x = 100,
  // an area at x = 40 and 80 wide lands at x = 120 and is 40 wide.
  Rect onScreen(Rect area) const {
    const float k = placement_.pixelsPerCoordinate;
    return {placement_.x + area.x / k, placement_.y + area.y / k, area.width / k,
            area.height / k};
  }

  // The returned reference is good only until the next add, since emplace_back may reallocate.
  AccessibleNode& add(std::uint64_t identity, std::uint64_t parent, Role role, Rect extents) {
    AccessibleNode& node = tree_.nodes.emplace_back();
    node.identity = identity;
    node.parent = parent;
    node.role = role;
    node.extents = extents;
    node.states.enabled = true;
    return node;
  }

  // The leaves of `widget`'s subtree, under `parent`. Buttons take presses
  // only on the uppermost layer.
  void leaves(const Widget& widget, std::uint64_t parent, bool uppermost) {
    const std::optional<Role> role = widget.role();
    // A widget with no role is left out, but its children are still described under the same
    // parent.
    if (!role) {
      widget.forEachChild([&](const Widget& child) { leaves(child, parent, uppermost); });
      return;
    }
    AccessibleNode& node = add(widget.identity(), parent, *role, onScreen(widget.area()));
    const std::string_view text = widget.accessibleText();
    if (*role == Role::Label) {
      node.text.assign(text.data(), text.size());
    } else if (*role == Role::PushButton) {
      node.name.assign(text.data(), text.size());
      node.states.enabled = uppermost;
      node.states.focusable = uppermost;
    }
  }

 private:
  AccessibleTree& tree_;
  const Placement& placement_;
};

// The texts of a message, joined as a screen reader would read them.
std::string messageOf(const AccessibleTree& tree, std::size_t from) {
  std::string text;
  for (std::size_t i = from; i < tree.nodes.size(); ++i) {
    if (tree.nodes[i].role != Role::Label) continue;
    if (!text.empty()) text += ' ';
    text += tree.nodes[i].text;
  }
  return text;
}

}  // namespace

// Wipes the label text's bytes before the member frees them.
AccessibleNode::~AccessibleNode() { explicit_bzero(text.data(), text.size()); }

AccessibleTree describe(const Window& window, const Placement& placement) {
  AccessibleTree tree;
  Describer describer(tree, placement);
  const auto& dialogs = window.dialogs();

  AccessibleNode& frame =
      describer.add(window.identity(), 0, Role::Frame,
                    {placement.x, placement.y, placement.width, placement.height});
  frame.name = window.title();
  frame.states.active = placement.active;
  if (window.content()) describer.leaves(*window.content(), window.identity(), dialogs.empty());

  for (const auto& dialog : dialogs) {
    // Compares layer pointers, so only the last dialog's buttons take presses.
    const bool uppermost = dialog == dialogs.back();
    const std::size_t at = tree.nodes.size();
    describer.add(dialog->identity(), window.identity(), Role::Dialog,
                  describer.onScreen(dialog->box()));
    describer.leaves(dialog->content(), dialog->identity(), uppermost);
    const std::size_t contentEnd = tree.nodes.size();
    describer.leaves(dialog->dismissButton(), dialog->identity(), uppermost);

    AccessibleNode& node = tree.nodes[at];  // no reference survives the additions above
    node.states.modal = true;
    // Only the content range counts; the dismiss button, added after contentEnd, never keeps a
    // dialog from being an alert.
    const bool hasButtons =
        std::any_of(tree.nodes.begin() + static_cast<std::ptrdiff_t>(at) + 1,
                    tree.nodes.begin() + static_cast<std::ptrdiff_t>(contentEnd),
                    [](const AccessibleNode& n) { return n.role == Role::PushButton; });
    if (dialog->title().empty() && !hasButtons) {
      node.role = Role::Alert;
      node.name = messageOf(tree, at + 1);
    } else {
      node.name = dialog->title();
    }
  }

  if (const Button* focused = window.focusedButton()) {
    tree.focus = focused->identity();
    for (AccessibleNode& node : tree.nodes) {
      if (node.identity == tree.focus) node.states.focused = true;
    }
  }
  return tree;
}

}  // namespace ui
