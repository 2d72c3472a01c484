#include "desktop/portal.h"

#include <systemd/sd-bus.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>

#include <string>

#include "desktop/bus/session_bus.h"
#include "process/threads.h"

namespace desktop {

struct AppearancePortal::State {
  std::function<void()> changed;
  std::atomic<ui::Variant> preference{ui::Variant::Light};
  std::optional<process::StopSignal> stop;  // raised once the owner wants the thread to end

  mutable std::mutex mutex;
  mutable std::condition_variable answered;
  bool firstAnswer = false;  // guarded by `mutex`

  // The watch's thread only: the unique name that owns the portal's name,
  // empty while none does (or before the bus has said).
  std::string owner;

  void settle() {
    {
      const std::lock_guard lock(mutex);
      firstAnswer = true;
    }
    answered.notify_all();
  }
  void publish(ui::Variant variant) {
    preference = variant;
    changed();
  }
};

namespace {

constexpr const char* portalName = "org.freedesktop.portal.Desktop";
constexpr const char* portalPath = "/org/freedesktop/portal/desktop";
constexpr const char* settingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* appearanceNamespace = "org.freedesktop.appearance";
constexpr const char* colorSchemeKey = "color-scheme";

// How long a read may take. The start of the program waits far less (see
// awaitFirstAnswer); a portal that is slow because the bus is only starting
// it still gets its answer applied when it comes.
constexpr std::uint64_t callTimeoutMicroseconds = 3'000'000;

using AppearanceState = AppearancePortal::State;

// The colour scheme at the message's read position: a variant holding a
// uint32 (ReadOne and SettingChanged), or, from Read on older portals, a
// variant holding that variant. Anything else is no preference: light.
ui::Variant readScheme(sd_bus_message* message) {
  for (int depth = 0; depth < 2; ++depth) {
    char type = 0;
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(message, &type, &contents) <= 0 || type != 'v' || !contents) {
      return ui::Variant::Light;
    }
    if (std::strcmp(contents, "u") == 0) {
      std::uint32_t scheme = 0;
      if (sd_bus_message_enter_container(message, 'v', "u") <= 0 ||
          sd_bus_message_read_basic(message, 'u', &scheme) <= 0) {
        return ui::Variant::Light;
      }
      return scheme == 1 ? ui::Variant::Dark : ui::Variant::Light;
    }
    if (std::strcmp(contents, "v") != 0 || sd_bus_message_enter_container(message, 'v', "v") <= 0) {
      return ui::Variant::Light;
    }
  }
  return ui::Variant::Light;
}

int onSettingChanged(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto& state = *static_cast<AppearanceState*>(userdata);
  // The bus delivers the signals the match asks for from the portal alone,
  // but any peer may send one to us directly: only the portal's own unique
  // name counts.
  if (state.owner.empty() || bus::senderOf(message) != state.owner) return 0;
  const char* group = nullptr;
  const char* key = nullptr;
  if (sd_bus_message_read(message, "ss", &group, &key) < 0) return 0;
  if (std::strcmp(group, appearanceNamespace) != 0 || std::strcmp(key, colorSchemeKey) != 0) {
    return 0;
  }
  state.publish(readScheme(message));
  return 0;
}

constexpr const char* busName = "org.freedesktop.DBus";
constexpr const char* busPath = "/org/freedesktop/DBus";
constexpr const char* ownerChangedRule =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
    "arg0='org.freedesktop.portal.Desktop'";

int onOwnerChanged(sd_bus_message* message, void* userdata, sd_bus_error*) {
  if (bus::senderOf(message) != busName) return 0;  // only the bus itself says who owns a name
  const char* name = nullptr;
  const char* before = nullptr;
  const char* after = nullptr;
  if (sd_bus_message_read(message, "sss", &name, &before, &after) < 0) return 0;
  if (std::strcmp(name, portalName) == 0) static_cast<AppearanceState*>(userdata)->owner = after;
  return 0;
}

int onOwnerReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  const char* owner = nullptr;
  // An error is no owner (yet): NameOwnerChanged will say when one comes.
  if (!sd_bus_message_is_method_error(reply, nullptr) &&
      sd_bus_message_read(reply, "s", &owner) >= 0) {
    static_cast<AppearanceState*>(userdata)->owner = owner;
  }
  return 0;
}

// Without the match the read still counts; nothing else needs doing.
int onMatchInstalled(sd_bus_message*, void*, sd_bus_error*) { return 0; }

int sendRead(sd_bus* bus, const char* method, sd_bus_message_handler_t reply, void* userdata) {
  sd_bus_message* call = nullptr;
  int r = sd_bus_message_new_method_call(bus, &call, portalName, portalPath, settingsInterface,
                                         method);
  if (r < 0) return r;
  r = sd_bus_message_append(call, "ss", appearanceNamespace, colorSchemeKey);
  if (r >= 0) r = sd_bus_call_async(bus, nullptr, call, reply, userdata, callTimeoutMicroseconds);
  sd_bus_message_unref(call);
  return r;
}

// Learns the portal's unique name and follows it as it changes hands. The
// watch for changes is asked for first, so no change between the two is
// missed; the bus sends both answers in the order it made them.
int followOwner(sd_bus* bus, AppearanceState& state) {
  int r = sd_bus_add_match_async(bus, nullptr, ownerChangedRule, onOwnerChanged,
                                 onMatchInstalled, &state);
  if (r < 0) return r;
  sd_bus_message* call = nullptr;
  r = sd_bus_message_new_method_call(bus, &call, busName, busPath, busName, "GetNameOwner");
  if (r < 0) return r;
  r = sd_bus_message_append(call, "s", portalName);
  if (r >= 0) r = sd_bus_call_async(bus, nullptr, call, onOwnerReply, &state, callTimeoutMicroseconds);
  sd_bus_message_unref(call);
  return r;
}

int onReadReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto& state = *static_cast<AppearanceState*>(userdata);
  if (!sd_bus_message_is_method_error(reply, nullptr)) state.publish(readScheme(reply));
  state.settle();
  return 0;
}

int onReadOneReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  // Portals before version 2 have Read alone.
  if (sd_bus_message_is_method_error(reply, SD_BUS_ERROR_UNKNOWN_METHOD)) {
    sd_bus* bus = sd_bus_message_get_bus(reply);
    if (sendRead(bus, "Read", onReadReply, userdata) >= 0) return 0;
  }
  return onReadReply(reply, userdata, nullptr);
}

// The longest the thread sleeps without looking at the connection again.
constexpr std::chrono::milliseconds longestWait{60'000};

void watch(AppearanceState& state) {
  // Without a bus there is no watch: the preference stays light, silently.
  if (const auto connected = bus::connect(bus::sessionAddress())) {
    sd_bus* const bus = *connected;
    // Subscribe before reading, so that no change between the two is lost.
    // All of it is queued without waiting; the connection's own set-up goes
    // on as it is served.
    const int match = sd_bus_match_signal_async(bus, nullptr, portalName, portalPath,
                                                settingsInterface, "SettingChanged",
                                                onSettingChanged, onMatchInstalled, &state);
    if (match >= 0 && followOwner(bus, state) >= 0 &&
        sendRead(bus, "ReadOne", onReadOneReply, &state) >= 0) {
      while (bus::serveOnce(bus, *state.stop, longestWait)) {
      }
    }
    sd_bus_close_unref(bus);
  }
  state.settle();  // whatever came, nothing more will
}

}  // namespace

AppearancePortal::AppearancePortal(std::function<void()> changed)
    : state_(std::make_unique<State>()) {
  state_->changed = std::move(changed);
  auto stop = process::StopSignal::make();
  if (!stop) {
    state_->settle();  // no way to stop a thread: no watch, light
    return;
  }
  state_->stop = std::move(*stop);
  auto started = process::startWithSignalsBlocked("the appearance watch",
                                                  [state = state_.get()] { watch(*state); });
  if (!started) {
    state_->settle();  // no thread: no watch, light
    return;
  }
  thread_ = std::move(*started);
}

AppearancePortal::~AppearancePortal() {
  if (thread_.joinable()) {
    state_->stop->raise();
    thread_.join();
  }
}

void AppearancePortal::awaitFirstAnswer(std::chrono::milliseconds bound) const {
  std::unique_lock lock(state_->mutex);
  state_->answered.wait_for(lock, bound, [this] { return state_->firstAnswer; });
}

ui::Variant AppearancePortal::preference() const { return state_->preference; }

}  // namespace desktop
