#include "desktop/atk/atk_status.h"

#include <chrono>
#include <cstdint>

#include "desktop/bus/session_bus.h"

namespace desktop::atk {

// The watch's progress: one round of questions at a time.
struct StatusWatch::State {
  enum class Phase { Asking, AskingAddress, Off };
  Phase phase = Phase::Off;
  int unanswered = 0;      // property questions of this round not yet answered
  bool enabled = false;    // a property of this round said true
  bool changed = false;    // a change came in since this round began
  bool addressed = false;  // the accessibility bus gave its address
  bool refused = false;    // the bus refused a subscription
};

namespace {

using State = StatusWatch::State;

constexpr std::uint64_t replyBoundMicroseconds = 1'000'000;
// How long the thread sleeps without looking at the bus again while off.
constexpr std::chrono::milliseconds restBound{60'000};

constexpr const char* serviceName = "org.a11y.Bus";
constexpr const char* servicePath = "/org/a11y/bus";

const char* const changeRules[] = {
    "type='signal',sender='org.a11y.Bus',path='/org/a11y/bus',"
    "interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'",
    "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
    "member='NameOwnerChanged',arg0='org.a11y.Bus'",
};

int onChange(sd_bus_message*, void* userdata, sd_bus_error*) {
  static_cast<State*>(userdata)->changed = true;
  return 0;
}

int onInstalled(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  if (sd_bus_message_is_method_error(reply, nullptr)) static_cast<State*>(userdata)->refused = true;
  return 0;
}

// A call to the accessibility bus's service, never starting it, answered
// to `reply` or given up after the bound.
int ask(sd_bus* bus, const char* interface, const char* member, sd_bus_message_handler_t reply,
        State& state, const char* property) {
  sd_bus_message* call = nullptr;
  int r = sd_bus_message_new_method_call(bus, &call, serviceName, servicePath, interface, member);
  if (r < 0) return r;
  r = sd_bus_message_set_auto_start(call, 0);
  if (r >= 0 && property) r = sd_bus_message_append(call, "ss", "org.a11y.Status", property);
  if (r >= 0) r = sd_bus_call_async(bus, nullptr, call, reply, &state, replyBoundMicroseconds);
  sd_bus_message_unref(call);
  return r;
}

// One boolean property of org.a11y.Status; false unless it is there and true.
int onProperty(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto& state = *static_cast<State*>(userdata);
  int value = 0;
  if (!sd_bus_message_is_method_error(reply, nullptr) &&
      sd_bus_message_enter_container(reply, 'v', "b") > 0 &&
      sd_bus_message_read_basic(reply, 'b', &value) > 0 && value) {
    state.enabled = true;
  }
  --state.unanswered;
  return 0;
}

int onAddress(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto& state = *static_cast<State*>(userdata);
  const char* address = nullptr;
  state.addressed = !sd_bus_message_is_method_error(reply, nullptr) &&
                    sd_bus_message_read(reply, "s", &address) > 0 && address && *address;
  state.phase = State::Phase::Off;
  return 0;
}

// Starts a round: both properties asked at once. False when nothing could
// be sent (the connection is unusable).
bool askProperties(sd_bus* bus, State& state) {
  state.phase = State::Phase::Asking;
  state.unanswered = 0;
  state.enabled = false;
  state.changed = false;
  for (const char* property : {"IsEnabled", "ScreenReaderEnabled"}) {
    if (ask(bus, "org.freedesktop.DBus.Properties", "Get", onProperty, state, property) < 0) {
      return false;
    }
    ++state.unanswered;
  }
  return true;
}

}  // namespace

std::expected<std::unique_ptr<StatusWatch>, std::string> StatusWatch::open(
    const std::string& address) {
  auto connection = bus::connect(address);
  if (!connection) return std::unexpected(std::move(connection.error()));
  return std::unique_ptr<StatusWatch>(new StatusWatch(*connection));
}

StatusWatch::StatusWatch(sd_bus* connection)
    : connection_(connection), state_(std::make_unique<State>()) {}

StatusWatch::~StatusWatch() { sd_bus_close_unref(connection_); }

bool StatusWatch::waitUntilEnabled(const process::StopSignal& stop) {
  State& state = *state_;
  // Subscribe before asking, so that no change between the two is lost.
  for (const char* rule : changeRules) {
    if (sd_bus_add_match_async(connection_, nullptr, rule, onChange, onInstalled, &state) < 0) {
      return false;
    }
  }
  if (!askProperties(connection_, state)) return false;
  while (bus::serveOnce(connection_, stop, restBound)) {
    if (state.refused) return false;
    if (state.addressed) return true;
    if (state.phase == State::Phase::Asking && state.unanswered == 0) {
      if (state.enabled) {
        // On: the bridge will ask the accessibility bus for its address
        // and wait a long time for it. Ask first, with our bound.
        state.phase = State::Phase::AskingAddress;
        if (ask(connection_, "org.a11y.Bus", "GetAddress", onAddress, state, nullptr) < 0) {
          return false;
        }
      } else {
        state.phase = State::Phase::Off;
      }
    }
    // A change that came while asking counts once the round is over.
    if (state.phase == State::Phase::Off && state.changed && !askProperties(connection_, state)) {
      return false;
    }
  }
  return false;
}

}  // namespace desktop::atk
