#include "desktop/atk/atk_objects.h"

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quillet_version.h"

namespace desktop::atk {

// What one accessible object knows: its node as of the latest snapshot and
// its place in the tree. Owned by the tree; the object points back to it
// until the node goes away.
struct ObjectTree::Entry {
  AtkObject* object = nullptr;  // one reference, the tree's
  std::optional<ui::AccessibleNode> node;
  Entry* parent = nullptr;
  std::vector<Entry*> children;
};

struct ObjectTree::State {
  const AtkLibrary& lib;
  std::function<void(std::uint64_t)> press;
  std::unordered_map<std::uint64_t, Entry> entries;  // by identity; 0 is the root
  std::uint64_t wanted = 0;  // the latest snapshot's focus
  // What listeners have been told: whether the frame is active, and the
  // focus (0: none). Nothing is told while the bridge listens to nothing,
  // so the first listeners hear the window's activation and its focus.
  bool toldActive = false;
  std::uint64_t toldFocus = 0;
  bool announceQueued = false;
};

namespace {

using Entry = ObjectTree::Entry;

// The instance and class structures of our object types. The first member
// is ATK's, so a pointer to either is a pointer to the other.
struct Instance {
  AtkObject parent;
  Entry* entry;  // null once the node has gone: the object is defunct
};
struct InstanceClass {
  AtkObjectClass parent;
};

// The tree's process-wide side: ATK's utility functions have no user data.
const AtkLibrary* lib = nullptr;
ObjectTree::State* current = nullptr;

void listenersChanged();

struct Types {
  GType base = 0;    // an object with a name, states and children: the root
  GType widget = 0;  // + a place on the screen (AtkComponent)
  GType button = 0;  // + one action, the press (AtkAction)
  GType text = 0;    // + its text (AtkText)
  GType frame = 0;   // + the window interface (AtkWindow)
};
Types types;

Entry* entryOf(gpointer object) { return static_cast<Instance*>(object)->entry; }
const ui::AccessibleNode* nodeOf(gpointer object) {
  const Entry* entry = entryOf(object);
  return entry ? &*entry->node : nullptr;
}

// AtkObject

// A label is named by its text, as GTK's are; the root by the program.
const gchar* objectName(AtkObject* object) {
  const Entry* entry = entryOf(object);
  if (!entry) return nullptr;
  const ui::AccessibleNode& node = *entry->node;
  return entry->parent && node.role == ui::Role::Label ? node.text.c_str() : node.name.c_str();
}

AtkObject* objectParent(AtkObject* object) {
  const Entry* entry = entryOf(object);
  return entry && entry->parent ? entry->parent->object : nullptr;
}

gint objectChildCount(AtkObject* object) {
  const Entry* entry = entryOf(object);
  return entry ? static_cast<gint>(entry->children.size()) : 0;
}

AtkObject* objectChild(AtkObject* object, gint index) {
  const Entry* entry = entryOf(object);
  if (!entry || index < 0 || static_cast<std::size_t>(index) >= entry->children.size()) {
    return nullptr;
  }
  return static_cast<AtkObject*>((lib->g_object_ref)(entry->children[index]->object));
}

gint objectIndex(AtkObject* object) {
  const Entry* entry = entryOf(object);
  if (!entry || !entry->parent) return -1;
  const auto& siblings = entry->parent->children;
  return static_cast<gint>(std::find(siblings.begin(), siblings.end(), entry) - siblings.begin());
}

// Whether the frame that holds `entry` (or is it) is the active window.
bool frameActive(const Entry& entry) {
  const Entry* frame = &entry;
  while (frame->parent && frame->parent->parent) frame = frame->parent;
  return frame->parent && frame->node->states.active;
}

// As GTK's widgets are, a button is focused for ATK only while its window
// is active: a screen reader takes focus from a window it was told is
// active, so the window's activation must come first.
AtkStateSet* objectStates(AtkObject* object) {
  AtkStateSet* set = lib->atk_state_set_new();
  const Entry* entry = entryOf(object);
  if (!entry) {
    lib->atk_state_set_add_state(set, ATK_STATE_DEFUNCT);
    return set;
  }
  if (!entry->parent) return set;  // the application has no states of its own
  const ui::AccessibleNode& node = *entry->node;
  const auto add = [set](AtkStateType state, bool on) {
    if (on) lib->atk_state_set_add_state(set, state);
  };
  add(ATK_STATE_SHOWING, true);
  add(ATK_STATE_VISIBLE, true);
  add(ATK_STATE_ENABLED, node.states.enabled);
  add(ATK_STATE_SENSITIVE, node.states.enabled);
  add(ATK_STATE_FOCUSABLE, node.states.focusable);
  add(ATK_STATE_FOCUSED, node.states.focused && frameActive(*entry));
  add(ATK_STATE_MODAL, node.states.modal);
  add(ATK_STATE_ACTIVE, node.states.active);
  add(ATK_STATE_MULTI_LINE, node.text.find('\n') != std::string::npos);
  return set;
}

void baseClassInit(gpointer klass, gpointer) {
  auto* atk = static_cast<AtkObjectClass*>(klass);
  atk->get_name = objectName;
  atk->get_parent = objectParent;
  atk->get_n_children = objectChildCount;
  atk->ref_child = objectChild;
  atk->get_index_in_parent = objectIndex;
  atk->ref_state_set = objectStates;
}

// AtkComponent: extents in the coordinates asked for.

void componentExtents(AtkComponent* component, gint* x, gint* y, gint* width, gint* height,
                      AtkCoordType coordinates) {
  const Entry* entry = entryOf(component);
  *x = *y = *width = *height = 0;
  if (!entry) return;
  ui::Rect r = entry->node->extents;
  const Entry* origin = nullptr;
  if (coordinates == ATK_XY_WINDOW) {
    origin = entry;
    while (origin->parent && origin->parent->parent) origin = origin->parent;  // the frame
  } else if (coordinates == ATK_XY_PARENT && entry->parent && entry->parent->parent) {
    origin = entry->parent;
  }
  if (origin) {
    r.x -= origin->node->extents.x;
    r.y -= origin->node->extents.y;
  }
  *x = static_cast<gint>(r.x);
  *y = static_cast<gint>(r.y);
  *width = static_cast<gint>(r.width);
  *height = static_cast<gint>(r.height);
}

AtkLayer componentLayer(AtkComponent* component) {
  const ui::AccessibleNode* node = nodeOf(component);
  return node && (node->role == ui::Role::Frame || node->role == ui::Role::Dialog ||
                  node->role == ui::Role::Alert)
             ? ATK_LAYER_WINDOW
             : ATK_LAYER_WIDGET;
}

void componentInit(gpointer iface, gpointer) {
  auto* component = static_cast<AtkComponentIface*>(iface);
  component->get_extents = componentExtents;
  component->get_layer = componentLayer;
}

// AtkAction: a button's one action presses it, through the window's queue.

gboolean actionDo(AtkAction* action, gint index) {
  const ui::AccessibleNode* node = nodeOf(action);
  if (!node || index != 0 || !current) return false;
  current->press(node->identity);
  return true;
}
gint actionCount(AtkAction*) { return 1; }
const gchar* actionName(AtkAction*, gint index) { return index == 0 ? "click" : nullptr; }
const gchar* actionDescription(AtkAction*, gint index) {
  return index == 0 ? "Presses the button" : nullptr;
}

void actionInit(gpointer iface, gpointer) {
  auto* action = static_cast<AtkActionIface*>(iface);
  action->do_action = actionDo;
  action->get_n_actions = actionCount;
  action->get_name = actionName;
  action->get_description = actionDescription;
}

// AtkText: the text exactly as drawn. Every text we draw is ASCII, so
// character offsets are byte offsets.

gchar* textRange(AtkText* object, gint start, gint end) {
  const ui::AccessibleNode* node = nodeOf(object);
  if (!node) return nullptr;
  const auto length = static_cast<gint>(node->text.size());
  if (end < 0 || end > length) end = length;
  start = std::clamp(start, 0, end);
  return lib->g_strndup(node->text.data() + start, static_cast<gsize>(end - start));
}

gint textCount(AtkText* object) {
  const ui::AccessibleNode* node = nodeOf(object);
  return node ? static_cast<gint>(node->text.size()) : 0;
}

gunichar textCharacter(AtkText* object, gint offset) {
  const ui::AccessibleNode* node = nodeOf(object);
  if (!node || offset < 0 || static_cast<std::size_t>(offset) >= node->text.size()) return 0;
  return static_cast<unsigned char>(node->text[static_cast<std::size_t>(offset)]);
}

gint textCaret(AtkText*) { return -1; }  // labels have no caret

void textInit(gpointer iface, gpointer) {
  auto* text = static_cast<AtkTextIface*>(iface);
  text->get_text = textRange;
  text->get_character_count = textCount;
  text->get_character_at_offset = textCharacter;
  text->get_caret_offset = textCaret;
}

// AtkUtil: what the bridge asks the toolkit.

AtkObject* utilRoot() {
  return current ? current->entries.at(0).object : nullptr;
}
const gchar* utilToolkitName() { return "quillet-ui"; }
// The program is its own toolkit: its version is the toolkit's.
const gchar* utilToolkitVersion() { return quillet::projectVersion.data(); }

// The bridge listens to our objects' signals by names such as
// "Gtk:AtkObject:state-change": an emission hook on that signal.
struct Hook {
  guint signal;
  gulong hook;
};
std::map<guint, Hook> hooks;
guint lastListener = 0;

guint utilAddListener(GSignalEmissionHook listener, const gchar* eventType) {
  const std::string name = eventType ? eventType : "";
  const std::size_t first = name.find(':');
  const std::size_t second = first == std::string::npos ? first : name.find(':', first + 1);
  if (second == std::string::npos) return 0;  // "window:create" and the like: not ours
  const GType type = lib->g_type_from_name(name.substr(first + 1, second - first - 1).c_str());
  const guint signal = type ? lib->g_signal_lookup(name.c_str() + second + 1, type) : 0;
  if (!signal) return 0;
  const gulong hook = lib->g_signal_add_emission_hook(signal, 0, listener, nullptr, nullptr);
  if (!hook) return 0;
  hooks[++lastListener] = {signal, hook};
  listenersChanged();
  return lastListener;
}

void utilRemoveListener(guint listener) {
  const auto it = hooks.find(listener);
  if (it == hooks.end()) return;
  lib->g_signal_remove_emission_hook(it->second.signal, it->second.hook);
  hooks.erase(it);
  listenersChanged();
}

GType derive(GType parent, const char* name, std::size_t classSize, GClassInitFunc classInit) {
  GTypeInfo info{};
  info.class_size = static_cast<guint16>(classSize);
  info.class_init = classInit;
  info.instance_size = sizeof(Instance);
  return lib->g_type_register_static(parent, name, &info, static_cast<GTypeFlags>(0));
}

void implement(GType type, GType interface, GInterfaceInitFunc init) {
  GInterfaceInfo info{};
  info.interface_init = init;
  lib->g_type_add_interface_static(type, interface, &info);
}

void registerTypes() {
  if (types.base) return;
  types.base = derive(lib->atk_object_get_type(), "QuilletAccessible", sizeof(InstanceClass),
                      baseClassInit);
  types.widget = derive(types.base, "QuilletWidget", sizeof(InstanceClass), nullptr);
  implement(types.widget, lib->atk_component_get_type(), componentInit);
  types.button = derive(types.widget, "QuilletButton", sizeof(InstanceClass), nullptr);
  implement(types.button, lib->atk_action_get_type(), actionInit);
  types.text = derive(types.widget, "QuilletText", sizeof(InstanceClass), nullptr);
  implement(types.text, lib->atk_text_get_type(), textInit);
  types.frame = derive(types.widget, "QuilletFrame", sizeof(InstanceClass), nullptr);
  implement(types.frame, lib->atk_window_get_type(), nullptr);

  auto* util = static_cast<AtkUtilClass*>(lib->g_type_class_ref(lib->atk_util_get_type()));
  util->get_root = utilRoot;
  util->get_toolkit_name = utilToolkitName;
  util->get_toolkit_version = utilToolkitVersion;
  util->add_global_event_listener = utilAddListener;
  util->remove_global_event_listener = utilRemoveListener;
}

AtkRole atkRole(ui::Role role) {
  switch (role) {
    case ui::Role::Frame:
      return ATK_ROLE_FRAME;
    case ui::Role::Dialog:
      return ATK_ROLE_DIALOG;
    case ui::Role::Alert:
      return ATK_ROLE_ALERT;
    case ui::Role::PushButton:
      return ATK_ROLE_PUSH_BUTTON;
    case ui::Role::Label:
      return ATK_ROLE_LABEL;
    case ui::Role::Image:
      return ATK_ROLE_IMAGE;
  }
  return ATK_ROLE_UNKNOWN;
}

GType typeFor(ui::Role role) {
  switch (role) {
    case ui::Role::Frame:
      return types.frame;
    case ui::Role::PushButton:
      return types.button;
    case ui::Role::Label:
      return types.text;
    default:
      return types.widget;
  }
}

AtkObject* makeObject(GType type, AtkRole role, Entry& entry) {
  auto* object = static_cast<AtkObject*>(lib->g_object_new(type, nullptr));
  object->role = role;
  object->layer = ATK_LAYER_WIDGET;
  reinterpret_cast<Instance*>(object)->entry = &entry;
  return object;
}

void notifyState(const Entry& entry, AtkStateType state, bool on) {
  lib->atk_object_notify_state_change(entry.object, state, on);
}

// Tells the bridge's listeners what changed of the window's activation and
// the focus since they were last told, in the order a GTK window is
// announced: a focus that goes, the frame (de)activated, then the new
// focus, which only an active window has. While the bridge listens to
// nothing (before it knows of a client, or after the last one left) what it
// would drop is not told, and is told once it listens again.
void announce(ObjectTree::State& state) {
  if (hooks.empty()) return;
  auto& entries = state.entries;
  const Entry& root = entries.at(0);
  Entry* frame = root.children.empty() || root.children.front()->node->role != ui::Role::Frame
                     ? nullptr
                     : root.children.front();
  const bool active = frame && frame->node->states.active;
  const std::uint64_t focus = active ? state.wanted : 0;
  const auto focused = [&entries](std::uint64_t identity) -> Entry* {
    const auto it = entries.find(identity);
    return identity != 0 && it != entries.end() ? &it->second : nullptr;
  };
  if (state.toldFocus != focus) {
    if (Entry* was = focused(state.toldFocus)) notifyState(*was, ATK_STATE_FOCUSED, false);
  }
  if (frame && state.toldActive != active) {
    notifyState(*frame, ATK_STATE_ACTIVE, active);
    lib->g_signal_emit_by_name(frame->object, active ? "activate" : "deactivate");
  }
  state.toldActive = active;
  if (state.toldFocus != focus) {
    if (Entry* now = focused(focus)) notifyState(*now, ATK_STATE_FOCUSED, true);
  }
  state.toldFocus = focus;
}

gboolean announceWhenIdle(gpointer) {
  if (current) {
    current->announceQueued = false;
    announce(*current);
  }
  return G_SOURCE_REMOVE;
}

// The bridge adds and removes its listeners in batches, from its own
// callbacks: what it has to hear is told once the batch is done.
void listenersChanged() {
  if (!current) return;
  if (hooks.empty()) {
    current->toldActive = false;
    current->toldFocus = 0;
    return;
  }
  if (current->announceQueued) return;
  current->announceQueued = true;
  lib->g_idle_add(announceWhenIdle, nullptr);
}

}  // namespace

ObjectTree::ObjectTree(const AtkLibrary& library, std::string application,
                       std::function<void(std::uint64_t)> press)
    : state_(new State{library, std::move(press), {}, 0}) {
  lib = &library;
  registerTypes();
  Entry& root = state_->entries[0];
  root.node.emplace();
  root.node->name = std::move(application);
  root.object = makeObject(types.base, ATK_ROLE_APPLICATION, root);
  current = state_.get();
}

ObjectTree::~ObjectTree() {
  Entry& root = state_->entries.at(0);
  for (Entry* child : std::vector<Entry*>(root.children)) remove(*child);
  reinterpret_cast<Instance*>(root.object)->entry = nullptr;
  lib->g_object_unref(root.object);
  current = nullptr;
}

// Unlinks `entry` and its subtree; each object turns defunct and loses the
// tree's reference (a client may still hold one).
void ObjectTree::remove(Entry& entry) {
  for (Entry* child : std::vector<Entry*>(entry.children)) remove(*child);
  if (Entry* parent = entry.parent) {
    auto& siblings = parent->children;
    siblings.erase(std::find(siblings.begin(), siblings.end(), &entry));
  }
  reinterpret_cast<Instance*>(entry.object)->entry = nullptr;
  notifyState(entry, ATK_STATE_DEFUNCT, true);
  lib->g_object_unref(entry.object);
  const std::uint64_t identity = entry.node->identity;
  state_->entries.erase(identity);
}

void ObjectTree::apply(ui::AccessibleTree tree) {
  auto& entries = state_->entries;
  std::unordered_set<std::uint64_t> present{0};  // the root stays
  for (const ui::AccessibleNode& node : tree.nodes) present.insert(node.identity);

  // Gone: announce the top of each removed subtree at its old place.
  std::vector<Entry*> gone;
  for (auto& [identity, entry] : entries) {
    if (!present.count(identity) && present.count(entry.parent->node->identity)) {
      gone.push_back(&entry);
    }
  }
  for (Entry* entry : gone) {
    const auto& siblings = entry->parent->children;
    const auto index = static_cast<guint>(
        std::find(siblings.begin(), siblings.end(), entry) - siblings.begin());
    lib->g_signal_emit_by_name(entry->parent->object, "children-changed::remove", index,
                               entry->object);
    remove(*entry);
  }
  // What a removed subtree's parent took with it (its parent went too).
  for (bool again = true; again;) {
    again = false;
    for (auto& [identity, entry] : entries) {
      if (!present.count(identity)) {
        remove(entry);
        again = true;
        break;
      }
    }
  }

  // Kept and new nodes, in the snapshot's order.
  struct Change {
    Entry* entry;
    ui::AccessibleStates before;
  };
  std::vector<Change> changed;
  std::vector<Entry*> added;
  std::unordered_set<const Entry*> isNew;
  for (auto& [identity, entry] : entries) entry.children.clear();
  for (ui::AccessibleNode& node : tree.nodes) {
    const std::uint64_t identity = node.identity;
    Entry* parent = &entries.at(node.parent);  // parents come first
    auto [it, made] = entries.try_emplace(identity);
    Entry& entry = it->second;
    if (made) {
      entry.object = makeObject(typeFor(node.role), atkRole(node.role), entry);
      added.push_back(&entry);
      isNew.insert(&entry);
    } else if (entry.node->states != node.states) {
      changed.push_back({&entry, entry.node->states});
    }
    entry.node.emplace(std::move(node));
    entry.parent = parent;
    parent->children.push_back(&entry);
  }

  for (Entry* entry : added) {
    if (isNew.count(entry->parent)) continue;  // comes with its parent
    const auto& siblings = entry->parent->children;
    const auto index = static_cast<guint>(
        std::find(siblings.begin(), siblings.end(), entry) - siblings.begin());
    lib->g_signal_emit_by_name(entry->parent->object, "children-changed::add", index,
                               entry->object);
    if (entry->node->role == ui::Role::Frame) lib->g_signal_emit_by_name(entry->object, "create");
  }
  for (const Change& change : changed) {
    const ui::AccessibleStates& was = change.before;
    const ui::AccessibleStates& now = change.entry->node->states;
    if (was.enabled != now.enabled) {
      notifyState(*change.entry, ATK_STATE_ENABLED, now.enabled);
      notifyState(*change.entry, ATK_STATE_SENSITIVE, now.enabled);
    }
    if (was.focusable != now.focusable) {
      notifyState(*change.entry, ATK_STATE_FOCUSABLE, now.focusable);
    }
  }

  // The activation and the focus last, so that a new dialog is there when
  // its button gets it.
  state_->wanted = tree.focus;
  announce(*state_);
}

}  // namespace desktop::atk
