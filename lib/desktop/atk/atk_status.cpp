#include "atk_status.h"

#include <string.h>

#include "atk_library.h"

namespace ui::atk {

struct StatusWatch::Connection {
  DBusConnection* bus;
};

namespace {

constexpr int replyBoundMs = 1000;
constexpr const char* serviceName = "org.a11y.Bus";
constexpr const char* servicePath = "/org/a11y/bus";

const char* const changeRules[] = {
    "type='signal',sender='org.a11y.Bus',path='/org/a11y/bus',"
    "interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'",
    "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
    "member='NameOwnerChanged',arg0='org.a11y.Bus'",
};

// Sends `call` (consumed) and waits at most the bound for its reply. Null
// on an error reply, a timeout or a lost bus.
DBusMessage* ask(const DbusLibrary& d, DBusConnection* bus, DBusMessage* call) {
  if (!call) return nullptr;
  DBusError error;
  d.dbus_error_init(&error);
  DBusMessage* reply = d.dbus_connection_send_with_reply_and_block(bus, call, replyBoundMs, &error);
  d.dbus_message_unref(call);
  d.dbus_error_free(&error);
  return reply;
}

DBusMessage* busCall(const DbusLibrary& d, const char* member, const char* argument) {
  DBusMessage* call = d.dbus_message_new_method_call(
      "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", member);
  if (call && argument &&
      !d.dbus_message_append_args(call, DBUS_TYPE_STRING, &argument, DBUS_TYPE_INVALID)) {
    d.dbus_message_unref(call);
    return nullptr;
  }
  return call;
}

// One boolean property of org.a11y.Status; false unless it is there and true.
bool property(const DbusLibrary& d, DBusConnection* bus, const char* name) {
  DBusMessage* call = d.dbus_message_new_method_call(serviceName, servicePath,
                                                     "org.freedesktop.DBus.Properties", "Get");
  if (!call) return false;
  const char* interface = "org.a11y.Status";
  if (!d.dbus_message_append_args(call, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &name,
                                  DBUS_TYPE_INVALID)) {
    d.dbus_message_unref(call);
    return false;
  }
  d.dbus_message_set_auto_start(call, false);  // never start the service for us
  DBusMessage* reply = ask(d, bus, call);
  if (!reply) return false;
  bool value = false;
  DBusMessageIter top;
  DBusMessageIter variant;
  if (d.dbus_message_iter_init(reply, &top) &&
      d.dbus_message_iter_get_arg_type(&top) == DBUS_TYPE_VARIANT) {
    d.dbus_message_iter_recurse(&top, &variant);
    if (d.dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_BOOLEAN) {
      dbus_bool_t flag = false;
      d.dbus_message_iter_get_basic(&variant, &flag);
      value = flag;
    }
  }
  d.dbus_message_unref(reply);
  return value;
}

}  // namespace

std::unique_ptr<StatusWatch> StatusWatch::open(const std::string& address) {
  const DbusLibrary* d = dbusLibrary();
  if (!d) return nullptr;
  DBusError error;
  d->dbus_error_init(&error);
  DBusConnection* bus = d->dbus_connection_open_private(address.c_str(), &error);
  d->dbus_error_free(&error);
  if (!bus) return nullptr;
  d->dbus_connection_set_exit_on_disconnect(bus, false);

  // Hello first (the bus answers nothing else before it), then the rules.
  bool ready = false;
  int descriptor = -1;
  if (DBusMessage* hello = ask(*d, bus, busCall(*d, "Hello", nullptr))) {
    d->dbus_message_unref(hello);
    ready = d->dbus_connection_get_unix_fd(bus, &descriptor);
    for (const char* rule : changeRules) {
      DBusMessage* added = ask(*d, bus, busCall(*d, "AddMatch", rule));
      ready = ready && added;
      if (added) d->dbus_message_unref(added);
    }
  }
  if (!ready) {
    d->dbus_connection_close(bus);
    d->dbus_connection_unref(bus);
    return nullptr;
  }
  return std::unique_ptr<StatusWatch>(new StatusWatch(new Connection{bus}, descriptor));
}

StatusWatch::~StatusWatch() {
  const DbusLibrary* d = dbusLibrary();
  d->dbus_connection_close(connection_->bus);
  d->dbus_connection_unref(connection_->bus);
  delete connection_;
}

bool StatusWatch::enabled() {
  const DbusLibrary& d = *dbusLibrary();
  return property(d, connection_->bus, "IsEnabled") ||
         property(d, connection_->bus, "ScreenReaderEnabled");
}

bool StatusWatch::changed() {
  const DbusLibrary& d = *dbusLibrary();
  if (!d.dbus_connection_read_write(connection_->bus, 0)) return false;
  bool signalled = false;
  while (DBusMessage* message = d.dbus_connection_pop_message(connection_->bus)) {
    // Besides the two rules' signals only the bus's own NameAcquired (our
    // name, after Hello) comes here.
    const char* member = d.dbus_message_get_member(message);
    signalled = signalled || (d.dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_SIGNAL &&
                              member && strcmp(member, "NameAcquired") != 0);
    d.dbus_message_unref(message);
  }
  return signalled;
}

bool StatusWatch::connected() const {
  return dbusLibrary()->dbus_connection_get_is_connected(connection_->bus);
}

}  // namespace ui::atk
