// Whether the desktop has accessibility switched on, as GTK and Qt decide
// it: the IsEnabled or ScreenReaderEnabled property of org.a11y.Status on
// /org/a11y/bus of org.a11y.Bus, read from the session bus. The watch also
// hears when either changes (or the service appears), so that a screen
// reader started later is noticed.
//
// Every call is bounded in time; the service is never started on demand
// (a desktop without it simply has accessibility off). One thread uses a
// watch: the accessibility thread.
#pragma once

#include <memory>
#include <string>

namespace ui::atk {

class StatusWatch {
 public:
  // Connects to the session bus at `address` (a D-Bus address) and
  // subscribes to changes. Null when libdbus is missing or the bus does not
  // answer within the bound.
  [[nodiscard]] static std::unique_ptr<StatusWatch> open(const std::string& address);
  StatusWatch(const StatusWatch&) = delete;
  StatusWatch& operator=(const StatusWatch&) = delete;
  ~StatusWatch();

  // Whether either property is true now; false when the service is absent
  // or does not answer in time.
  [[nodiscard]] bool enabled();
  // The descriptor that becomes readable when something arrives.
  [[nodiscard]] int descriptor() const { return descriptor_; }
  // Reads what has arrived. Returns whether it may have changed the answer
  // of enabled(): a change of the properties or of the service's owner.
  [[nodiscard]] bool changed();
  // False once the bus has gone away.
  [[nodiscard]] bool connected() const;

 private:
  struct Connection;
  explicit StatusWatch(Connection* connection, int descriptor)
      : connection_(connection), descriptor_(descriptor) {}
  Connection* connection_;
  int descriptor_;
};

}  // namespace ui::atk
