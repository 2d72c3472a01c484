// Whether the desktop has accessibility switched on, as GTK and Qt decide
// it: the IsEnabled or ScreenReaderEnabled property of org.a11y.Status on
// /org/a11y/bus of org.a11y.Bus, read from the session bus (sd-bus, through
// lib/desktop/bus). The watch also hears when either changes (or the
// service appears), so that a screen reader started later is noticed.
//
// Every question is bounded in time (a second), the service is never
// started on demand (a desktop without it simply has accessibility off),
// and the owner's StopSignal ends every wait at once, whatever the bus or a
// peer on it does. A flood of signals costs at most one new question per
// answer. One thread uses a watch: the accessibility thread.
#pragma once

#include <systemd/sd-bus.h>

#include <expected>
#include <memory>
#include <string>

#include "process/threads.h"

namespace desktop::atk {

class StatusWatch {
 public:
  // Connects to the session bus at `address` (a D-Bus address) and
  // subscribes to changes, without waiting for the bus. Returns the watch;
  // or, when the address is empty or sd-bus refuses it, bus::connect's
  // reason.
  [[nodiscard]] static std::expected<std::unique_ptr<StatusWatch>, std::string> open(
      const std::string& address);
  StatusWatch(const StatusWatch&) = delete;
  StatusWatch& operator=(const StatusWatch&) = delete;
  ~StatusWatch();

  // Sleeps until accessibility is on and the accessibility bus answers
  // with its address (true), or until `stop` is raised, the session bus is
  // gone or refused the subscription (false). While it is off, or the
  // accessibility bus does not answer, it waits for the next change.
  [[nodiscard]] bool waitUntilEnabled(const process::StopSignal& stop);

  struct State;

 private:
  explicit StatusWatch(sd_bus* connection);
  sd_bus* connection_;
  std::unique_ptr<State> state_;
};

}  // namespace desktop::atk
