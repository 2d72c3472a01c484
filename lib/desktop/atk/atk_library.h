// The accessibility libraries, loaded only when they are needed.
//
// Linking GLib, ATK and the ATK bridge (which brings libdbus) would load
// them into every run, though most runs never use them. So nothing links
// them: the first call of atkLibrary(), made once the desktop has
// accessibility on, opens the bridge with dlopen (and with it GLib, ATK and
// libdbus) and looks up the functions this code calls; what it returns
// points into libraries that stay loaded for the life of the process.
// Whether accessibility is on is asked over sd-bus (atk_status.h), from
// libsystemd, which the program links for the settings portal too: it, and
// what it pulls in (libgcrypt, lzma, zstd, lz4), is loaded on every run.
//
// It returns the reason instead when a library or one of its functions is
// missing; the caller then goes on without accessibility. It is loaded at
// most once; any thread may call it.
#pragma once

#include <atk-bridge.h>
#include <atk/atk.h>

#include <expected>
#include <string>

namespace desktop::atk {

#define QUILLET_ATK_FUNCTIONS(X)                                                          \
  X(g_type_register_static) X(g_type_add_interface_static) X(g_type_class_ref)            \
  X(g_type_from_name) X(g_object_new) X(g_object_ref)         \
  X(g_object_unref) X(g_strndup) X(g_main_loop_new) X(g_main_loop_run) X(g_main_loop_quit) \
  X(g_main_loop_unref) X(g_idle_add) X(g_signal_emit_by_name) X(g_signal_lookup)           \
  X(g_signal_add_emission_hook) X(g_signal_remove_emission_hook) X(atk_object_get_type)    \
  X(atk_component_get_type) X(atk_action_get_type) X(atk_text_get_type)                   \
  X(atk_window_get_type) X(atk_util_get_type) X(atk_state_set_new)                        \
  X(atk_state_set_add_state) X(atk_object_notify_state_change) X(atk_bridge_adaptor_init)  \
  X(atk_bridge_adaptor_cleanup)

#define QUILLET_DECLARE(name) decltype(&::name) name = nullptr;

struct AtkLibrary {
  QUILLET_ATK_FUNCTIONS(QUILLET_DECLARE)
};

#undef QUILLET_DECLARE

// The functions; or why there are none: the loader's words for a library
// that does not open, or the name of the first function that is missing.
// The same answer on every call.
[[nodiscard]] const std::expected<const AtkLibrary*, std::string>& atkLibrary();

}  // namespace desktop::atk
