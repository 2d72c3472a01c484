// Standard output on Windows: the C runtime's descriptor 1, so that a
// redirection made through the runtime (_dup2) is followed. Windows has no
// SIGPIPE: a write to a pipe whose reader has gone just fails.
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "output/device.h"

namespace output::device {

void put(std::string_view line) {
  while (!line.empty()) {
    // _write takes at most INT_MAX bytes a call.
    const auto chunk = static_cast<unsigned>(std::min<std::size_t>(line.size(), INT_MAX));
    const int written = _write(1, line.data(), chunk);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(written));
  }
}

bool startWriter(std::function<void()> body) {
  // No signal masks to set: Windows delivers none to a thread.
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace output::device
