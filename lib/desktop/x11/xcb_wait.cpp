#include "desktop/x11/xcb_wait.h"

#include <poll.h>
#include <xcb/xcbext.h>  // xcb_poll_for_reply

#include <cerrno>

namespace desktop::x11 {

bool waitReadable(xcb_connection_t* c, std::chrono::milliseconds timeout) {
  pollfd readable{xcb_get_file_descriptor(c), POLLIN, 0};
  const int ready = poll(&readable, 1, static_cast<int>(timeout.count()));
  return ready >= 0 || errno == EINTR;
}

void* waitForReply(xcb_connection_t* c, unsigned int sequence, WaitClock::time_point deadline) {
  if (xcb_flush(c) <= 0) return nullptr;
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (xcb_poll_for_reply(c, sequence, &reply, &error) != 0) {
      std::free(error);
      return reply;
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - WaitClock::now());
    if (xcb_connection_has_error(c) != 0 || left.count() <= 0 || !waitReadable(c, left)) {
      xcb_discard_reply(c, sequence);
      return nullptr;
    }
  }
}

}  // namespace desktop::x11
