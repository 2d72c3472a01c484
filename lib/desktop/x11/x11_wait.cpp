#include "desktop/x11/x11_wait.h"

#include <linux/sockios.h>  // SIOCOUTQ
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <xcb/xcbext.h>  // xcb_poll_for_reply

#include <algorithm>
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

namespace {

// The longest one step waits: how soon a socket that drains is noticed.
constexpr std::chrono::milliseconds slice{50};

// The bytes the socket still holds to send; 0 when that cannot be told.
std::size_t unsentBytes(int fd) {
  int unsent = 0;
  return ioctl(fd, SIOCOUTQ, &unsent) == 0 && unsent > 0 ? static_cast<std::size_t>(unsent) : 0;
}

}  // namespace

Progress::Progress(xcb_connection_t* c, std::chrono::milliseconds stall, int interrupt)
    : c_(c), stall_(stall), interrupt_(interrupt), sendBuffer_(0), lastMoved_(WaitClock::now()) {
  int size = 0;
  socklen_t length = sizeof size;
  if (getsockopt(xcb_get_file_descriptor(c), SOL_SOCKET, SO_SNDBUF, &size, &length) == 0 &&
      size > 0) {
    sendBuffer_ = static_cast<std::size_t>(size);
  }
}

bool Progress::roomFor(std::size_t bytes) const {
  const std::size_t unsent = unsentBytes(xcb_get_file_descriptor(c_));
  return unsent == 0 || unsent + bytes <= sendBuffer_ / 2;
}

Progress::Step Progress::step() {
  if (xcb_connection_has_error(c_) != 0 || xcb_flush(c_) <= 0) return Step::broken;
  const int fd = xcb_get_file_descriptor(c_);
  const std::size_t before = unsentBytes(fd);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(stall_ - (WaitClock::now() - lastMoved_));
  pollfd fds[2] = {{fd, POLLIN, 0},
                   {interrupt_, POLLIN, 0}};
  const int ready = poll(fds, interrupt_ >= 0 ? 2 : 1,
                         static_cast<int>(std::clamp(left, std::chrono::milliseconds(0), slice).count()));
  if (ready < 0 && errno != EINTR) return Step::broken;
  if (interrupt_ >= 0 && (fds[1].revents & POLLIN) != 0) return Step::interrupted;
  if (xcb_connection_has_error(c_) != 0) return Step::broken;
  if (unsentBytes(fd) < before) moved();
  if (WaitClock::now() - lastMoved_ >= stall_) return Step::stalled;
  return Step::waited;
}

}  // namespace desktop::x11
