#include "desktop/x11/x11_wait.h"

#include <linux/sockios.h>  // SIOCOUTQ
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <xcb/xcbext.h>  // xcb_poll_for_reply

#include <algorithm>

namespace desktop::x11 {

bool waitReadable(xcb_connection_t* c, std::chrono::milliseconds timeout) {
  pollfd readable{xcb_get_file_descriptor(c), POLLIN, 0};
  return process::waitUntil({&readable, 1}, WaitClock::now() + timeout) != process::Woken::Failed;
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
    pollfd readable{xcb_get_file_descriptor(c), POLLIN, 0};
    if (xcb_connection_has_error(c) != 0 || WaitClock::now() >= deadline ||
        process::waitUntil({&readable, 1}, deadline) == process::Woken::Failed) {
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

ProgressWait::ProgressWait(xcb_connection_t* c, std::chrono::milliseconds stall,
                           const process::StopSignal* stop)
    : c_(c), stall_(stall), stop_(stop), sendBuffer_(0), lastMoved_(WaitClock::now()) {
  int size = 0;
  socklen_t length = sizeof size;
  if (getsockopt(xcb_get_file_descriptor(c), SOL_SOCKET, SO_SNDBUF, &size, &length) == 0 &&
      size > 0) {
    sendBuffer_ = static_cast<std::size_t>(size);
  }
}

void ProgressWait::ask() { asked_.push_back(xcb_get_input_focus(c_).sequence); }

bool ProgressWait::roomFor(std::size_t bytes) const {
  const std::size_t unsent = unsentBytes(xcb_get_file_descriptor(c_));
  return unsent == 0 || unsent + bytes <= sendBuffer_ / 2;
}

void ProgressWait::takeAnswers() {
  while (!asked_.empty()) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (xcb_poll_for_reply(c_, asked_.front(), &reply, &error) == 0) return;
    std::free(reply);
    std::free(error);
    asked_.pop_front();
    lastMoved_ = WaitClock::now();
  }
}

void* ProgressWait::reply(unsigned int sequence) {
  void* reply = nullptr;
  const Ended ended = until([&] {
    xcb_generic_error_t* error = nullptr;
    if (xcb_poll_for_reply(c_, sequence, &reply, &error) == 0) return false;
    std::free(error);
    return true;
  });
  if (ended != Ended::ready) xcb_discard_reply(c_, sequence);
  return reply;
}

std::optional<ProgressWait::Ended> ProgressWait::step() {
  if (xcb_connection_has_error(c_) != 0 || xcb_flush(c_) <= 0) return Ended::broken;
  const int fd = xcb_get_file_descriptor(c_);
  const std::size_t before = unsentBytes(fd);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(stall_ - (WaitClock::now() - lastMoved_));
  const auto bound = std::clamp(left, std::chrono::milliseconds(0), slice);
  pollfd readable{fd, POLLIN, 0};
  const process::Woken woken = stop_ ? process::waitOrStop({&readable, 1}, *stop_, bound)
                                     : process::waitUntil({&readable, 1}, WaitClock::now() + bound);
  if (woken == process::Woken::Failed) return Ended::broken;
  if (woken == process::Woken::Stopped) return Ended::stopped;
  if (xcb_connection_has_error(c_) != 0) return Ended::broken;
  if (unsentBytes(fd) < before) lastMoved_ = WaitClock::now();
  if (WaitClock::now() - lastMoved_ >= stall_) return Ended::stalled;
  return std::nullopt;
}

}  // namespace desktop::x11
