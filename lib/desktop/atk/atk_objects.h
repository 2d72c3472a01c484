// The accessible objects that ATK and its bridge see: one GObject for the
// application's root and one for each node of the latest snapshot, kept by
// identity from one snapshot to the next, and the ATK utility functions
// (root, toolkit name, global event listeners) that a toolkit provides.
//
// Accessibility thread only: every call here and every callback ATK makes
// into these objects runs on the thread that runs the GLib main loop. The
// objects read only the copies of the snapshot nodes that they hold; they
// never touch a widget. A press through the action interface is handed to
// `press` and goes no further here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ui/accessible.h"
#include "desktop/atk/atk_library.h"

namespace desktop::atk {

class ObjectTree {
 public:
  // Registers the object types (once per process), makes the root named
  // `application` and installs the utility functions. One tree at a time.
  ObjectTree(const AtkLibrary& library, std::string application,
             std::function<void(std::uint64_t button)> press);
  ObjectTree(const ObjectTree&) = delete;
  ObjectTree& operator=(const ObjectTree&) = delete;
  // Drops every object (clients see them defunct) and uninstalls the root.
  ~ObjectTree();

  // Brings the objects to `tree` and emits what changed: children added and
  // removed, state changes, then the window's activation and the focus as a
  // GTK window announces them: a focus that goes, the frame activated (or
  // deactivated), then the focused button. A button is focused only while
  // its frame is active. What the bridge would drop because it listens to
  // nothing yet (it installs its listeners once it knows of a client) is
  // told when it starts listening, so a screen reader's first words are
  // always the window and then its focused button.
  void apply(ui::AccessibleTree tree);

  struct Entry;
  struct State;

 private:
  void remove(Entry& entry);
  std::unique_ptr<State> state_;
};

}  // namespace desktop::atk
