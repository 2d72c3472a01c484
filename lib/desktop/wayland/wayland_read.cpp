#include "desktop/wayland/wayland_read.h"

#include <algorithm>
#include <cerrno>
#include <vector>

namespace desktop::wayland {

std::expected<Read, ReadFailure> readQueue(wl_display* display, wl_event_queue* queue,
                                           std::chrono::milliseconds limit,
                                           std::span<pollfd> watched,
                                           const process::StopSignal* stop, const Woke& woke) {
  using Clock = std::chrono::steady_clock;
  const auto dispatchPending = [display, queue] {
    return queue ? wl_display_dispatch_queue_pending(display, queue)
                 : wl_display_dispatch_pending(display);
  };
  const std::unexpected<ReadFailure> lost(ReadFailure{.lost = true});
  Read read;
  // Events read by an earlier read (of this queue or another) go first.
  while ((queue ? wl_display_prepare_read_queue(display, queue)
                : wl_display_prepare_read(display)) != 0) {
    const int handed = dispatchPending();
    if (handed < 0) return lost;
    read.dispatched = read.dispatched || handed > 0;
  }
  // With events handed over already, only what has come is read.
  if (read.dispatched) limit = std::chrono::milliseconds(0);
  const bool flushed = wl_display_flush(display) >= 0;
  if (!flushed && errno != EAGAIN) {
    wl_display_cancel_read(display);
    return lost;
  }
  std::vector<pollfd> fds;
  fds.push_back(
      {wl_display_get_fd(display), static_cast<short>(POLLIN | (flushed ? 0 : POLLOUT)), 0});
  fds.insert(fds.end(), watched.begin(), watched.end());
  const auto waitFor = [&fds, stop](std::chrono::milliseconds bound) {
    return stop ? process::waitOrStop(fds, *stop, bound)
                : process::waitUntil(fds, Clock::now() + std::max(bound, std::chrono::milliseconds(0)));
  };
  // For `woke`, a look first, so that a read which waits is known to have.
  process::Woken woken = waitFor(woke ? std::chrono::milliseconds(0) : limit);
  const bool waited = woke && woken == process::Woken::TimedOut && limit.count() > 0;
  if (waited) woken = waitFor(limit);
  for (std::size_t i = 0; i < watched.size(); ++i) watched[i].revents = fds[i + 1].revents;
  const bool ready = woken == process::Woken::Ready;
  if (woken == process::Woken::Failed) {
    const int error = errno;
    wl_display_cancel_read(display);
    return std::unexpected(ReadFailure{.lost = false, .error = error});
  }
  if (ready && (fds[0].revents & (POLLIN | POLLERR | POLLHUP))) {
    if (wl_display_read_events(display) < 0) return lost;
  } else {
    wl_display_cancel_read(display);
  }
  if (woken == process::Woken::Stopped) {
    read.stopped = true;
    return read;
  }
  if (ready && (fds[0].revents & POLLOUT) && wl_display_flush(display) < 0 && errno != EAGAIN) {
    return lost;
  }
  if (waited && ready) woke(Clock::now());
  const int handed = dispatchPending();
  if (handed < 0) return lost;
  read.dispatched = read.dispatched || handed > 0;
  return read;
}

}  // namespace desktop::wayland
