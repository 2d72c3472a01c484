// The one read of a Wayland event queue, for the window's thread and the
// clipboard's: libwayland lets each thread read the display's socket only
// between wl_display_prepare_read_queue and wl_display_read_events or
// cancel_read, and reads for every thread that prepared at once, so the
// read is prepared, waited for and ended here alone, and never left
// prepared.
#pragma once

#include <poll.h>
#include <wayland-client.h>

#include <chrono>
#include <expected>
#include <functional>
#include <span>

#include "process/threads.h"

namespace desktop::wayland {

struct Read {
  bool dispatched = false;  // events of the queue were handed to their listeners
  bool stopped = false;     // the stop signal is raised: nothing was read
};

struct ReadFailure {
  bool lost = false;  // the connection broke (wl_display_get_error says why)
  int error = 0;      // else the wait failed with this errno, the connection whole
};

// Told, before the events it read are handed over, that a read found
// nothing at first and waited until `woke`.
using Woke = std::function<void(std::chrono::steady_clock::time_point woke)>;

// Hands over the events of `queue` (null: the default queue) that were
// read already, sends what is queued, and waits, at most `limit` (none at
// all when events were handed over), for events, for room in the socket
// when it was full, for one of `watched` (its revents set as
// process::waitUntil sets them) or for `stop` (when given); then reads
// what came and hands it over. From the thread that dispatches `queue`.
[[nodiscard]] std::expected<Read, ReadFailure> readQueue(
    wl_display* display, wl_event_queue* queue, std::chrono::milliseconds limit,
    std::span<pollfd> watched = {}, const process::StopSignal* stop = nullptr,
    const Woke& woke = {});

}  // namespace desktop::wayland
