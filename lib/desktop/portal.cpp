#include "portal.h"

#include <poll.h>
#include <systemd/sd-bus.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>

#include "threads.h"

namespace ui {

struct AppearancePortal::State {
  std::function<void()> changed;
  std::atomic<Variant> preference{Variant::Light};
  std::optional<process::StopSignal> stop;  // raised once the owner wants the thread to end

  mutable std::mutex mutex;
  mutable std::condition_variable answered;
  bool firstAnswer = false;  // guarded by `mutex`

  void settle() {
    {
      const std::lock_guard lock(mutex);
      firstAnswer = true;
    }
    answered.notify_all();
  }
  void publish(Variant variant) {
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
Variant readScheme(sd_bus_message* message) {
  for (int depth = 0; depth < 2; ++depth) {
    char type = 0;
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(message, &type, &contents) <= 0 || type != 'v' || !contents) {
      return Variant::Light;
    }
    if (std::strcmp(contents, "u") == 0) {
      std::uint32_t scheme = 0;
      if (sd_bus_message_enter_container(message, 'v', "u") <= 0 ||
          sd_bus_message_read_basic(message, 'u', &scheme) <= 0) {
        return Variant::Light;
      }
      return scheme == 1 ? Variant::Dark : Variant::Light;
    }
    if (std::strcmp(contents, "v") != 0 || sd_bus_message_enter_container(message, 'v', "v") <= 0) {
      return Variant::Light;
    }
  }
  return Variant::Light;
}

int onSettingChanged(sd_bus_message* message, void* userdata, sd_bus_error*) {
  const char* group = nullptr;
  const char* key = nullptr;
  if (sd_bus_message_read(message, "ss", &group, &key) < 0) return 0;
  if (std::strcmp(group, appearanceNamespace) != 0 || std::strcmp(key, colorSchemeKey) != 0) {
    return 0;
  }
  static_cast<AppearanceState*>(userdata)->publish(readScheme(message));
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

// Time until an absolute CLOCK_MONOTONIC time in microseconds (sd-bus's
// deadline; UINT64_MAX for none), at most longestWait.
std::chrono::milliseconds timeUntil(std::uint64_t deadline) {
  if (deadline == UINT64_MAX) return longestWait;
  timespec now{};
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return std::chrono::milliseconds(0);
  const std::uint64_t nowMicroseconds =
      static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
  if (deadline <= nowMicroseconds) return std::chrono::milliseconds(0);
  const std::uint64_t wait = (deadline - nowMicroseconds + 999) / 1000;
  return std::min(std::chrono::milliseconds(wait), longestWait);
}

// Serves the bus until the owner stops the thread or the connection ends.
void serve(sd_bus* bus, AppearanceState& state) {
  for (;;) {
    int r = 0;
    while ((r = sd_bus_process(bus, nullptr)) > 0) {
    }
    if (r < 0) return;  // the connection is gone; the last preference stays

    std::uint64_t deadline = UINT64_MAX;
    const int events = sd_bus_get_events(bus);
    if (events < 0 || sd_bus_get_timeout(bus, &deadline) < 0) return;
    pollfd fd{sd_bus_get_fd(bus), static_cast<short>(events), 0};
    if (fd.fd < 0) return;
    const process::Woken woken = process::waitOrStop({&fd, 1}, *state.stop, timeUntil(deadline));
    if (woken == process::Woken::Stopped || woken == process::Woken::Failed) return;
  }
}

void watch(AppearanceState& state) {
  // The session bus as libsystemd finds it: DBUS_SESSION_BUS_ADDRESS, or
  // else the user bus socket in XDG_RUNTIME_DIR; with neither it fails at
  // once, without connecting anywhere. It never starts a bus of its own.
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) >= 0) {
    // Subscribe before reading, so that no change between the two is lost.
    // Both are queued without waiting; the connection's own set-up goes on
    // in serve().
    const int match = sd_bus_match_signal_async(bus, nullptr, portalName, portalPath,
                                                settingsInterface, "SettingChanged",
                                                onSettingChanged, onMatchInstalled, &state);
    if (match >= 0 && sendRead(bus, "ReadOne", onReadOneReply, &state) >= 0) serve(bus, state);
    sd_bus_close_unref(bus);
  }
  state.settle();  // whatever came, nothing more will
}

}  // namespace

AppearancePortal::AppearancePortal(std::function<void()> changed)
    : state_(std::make_unique<State>()) {
  state_->changed = std::move(changed);
  state_->stop = process::StopSignal::make();
  if (!state_->stop) {
    state_->settle();  // no way to stop a thread: no watch, light
    return;
  }
  auto started = process::startWithSignalsBlocked([state = state_.get()] { watch(*state); });
  if (started.error != 0) {
    state_->settle();  // no thread: no watch, light
    return;
  }
  thread_ = std::move(started.thread);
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

Variant AppearancePortal::preference() const { return state_->preference; }

}  // namespace ui
