#include "desktop/bus/session_bus.h"

#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace desktop::bus {
namespace {

// Time until an absolute CLOCK_MONOTONIC time in microseconds (sd-bus's
// deadline; UINT64_MAX for none), at most `longest`.
std::chrono::milliseconds timeUntil(std::uint64_t deadline, std::chrono::milliseconds longest) {
  if (deadline == UINT64_MAX) return longest;
  timespec now{};
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return std::chrono::milliseconds(0);
  const std::uint64_t nowMicroseconds = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 +
                                        static_cast<std::uint64_t>(now.tv_nsec) / 1000;
  if (deadline <= nowMicroseconds) return std::chrono::milliseconds(0);
  const std::uint64_t wait = (deadline - nowMicroseconds + 999) / 1000;
  return std::min(std::chrono::milliseconds(wait), longest);
}

// `what` and the words for sd-bus's result `r` (a negative errno value).
std::unexpected<std::string> refused(const std::string& what, int r) {
  const char* words = strerrordesc_np(-r);
  return std::unexpected(what + ": " + (words ? words : "error " + std::to_string(-r)));
}

}  // namespace

std::string sessionAddress() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) {
    return address;
  }
  // Where the bus of a systemd user session listens when nothing says so.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    const std::string path = std::string(runtime) + "/bus";
    struct stat status{};
    if (stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode)) return "unix:path=" + path;
  }
  return {};
}

std::expected<sd_bus*, std::string> connect(const std::string& address) {
  if (address.empty()) return std::unexpected("no session bus");
  sd_bus* connection = nullptr;
  if (const int r = sd_bus_new(&connection); r < 0) return refused("cannot make a bus connection", r);
  int r = sd_bus_set_address(connection, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(connection, 1);
  if (r >= 0) r = sd_bus_start(connection);
  if (r < 0) {
    sd_bus_close_unref(connection);
    return refused("cannot connect to the bus at " + address, r);
  }
  return connection;
}

bool serveOnce(sd_bus* connection, const process::StopSignal& stop,
               std::chrono::milliseconds longest) {
  std::uint64_t deadline = UINT64_MAX;
  const int events = sd_bus_get_events(connection);
  if (events < 0 || sd_bus_get_timeout(connection, &deadline) < 0) return false;
  pollfd fd{sd_bus_get_fd(connection), static_cast<short>(events), 0};
  if (fd.fd < 0) return false;
  const process::Woken woken = process::waitOrStop({&fd, 1}, stop, timeUntil(deadline, longest));
  if (woken == process::Woken::Stopped || woken == process::Woken::Failed) return false;

  int r = 0;
  while ((r = sd_bus_process(connection, nullptr)) > 0) {
    // A peer that never stops sending cannot keep the owner waiting.
    if (stop.raised()) return false;
  }
  return r >= 0;  // below 0: the connection is gone
}

std::string senderOf(sd_bus_message* message) {
  const char* sender = sd_bus_message_get_sender(message);
  return sender ? sender : "";
}

}  // namespace desktop::bus
