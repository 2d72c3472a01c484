// The accessibility libraries, loaded only when they are needed.
//
// Linking libdbus, GLib, ATK and the ATK bridge would load them (and what
// they pull in: libsystemd, libgcrypt, compressors) into every run, though
// most runs never use them. So nothing links them: the first call of
// dbusLibrary() or atkLibrary() opens them with dlopen and looks up the
// functions this code calls; what it returns points into libraries that
// stay loaded for the life of the process.
//
// Both return null when a library or one of its functions is missing; the
// caller then goes on without accessibility. Each is loaded at most once;
// any thread may call them.
#pragma once

#include <atk-bridge.h>
#include <atk/atk.h>
#include <dbus/dbus.h>

namespace ui::atk {

#define QUILLET_DBUS_FUNCTIONS(X)                                                         \
  X(dbus_error_init) X(dbus_error_free) X(dbus_connection_open_private)                   \
  X(dbus_connection_close) X(dbus_connection_unref) X(dbus_connection_set_exit_on_disconnect) \
  X(dbus_connection_get_unix_fd) X(dbus_connection_read_write) X(dbus_connection_pop_message) \
  X(dbus_connection_get_is_connected) X(dbus_connection_send_with_reply_and_block)         \
  X(dbus_message_new_method_call) X(dbus_message_set_auto_start) X(dbus_message_append_args) \
  X(dbus_message_unref) X(dbus_message_get_type) X(dbus_message_get_member) X(dbus_message_iter_init)                 \
  X(dbus_message_iter_get_arg_type) X(dbus_message_iter_recurse) X(dbus_message_iter_get_basic)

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

struct DbusLibrary {
  QUILLET_DBUS_FUNCTIONS(QUILLET_DECLARE)
};

struct AtkLibrary {
  QUILLET_ATK_FUNCTIONS(QUILLET_DECLARE)
};

#undef QUILLET_DECLARE

[[nodiscard]] const DbusLibrary* dbusLibrary();
[[nodiscard]] const AtkLibrary* atkLibrary();

}  // namespace ui::atk
