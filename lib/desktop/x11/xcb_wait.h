// The one bounded wait for an answer of the X server, shared by the
// presenter and the clipboard, each on a connection of its own.
//
// libxcb's own waits (xcb_wait_for_reply) have no limit: a server that
// stops answering would hold the caller for ever. These wait on the
// connection's descriptor with poll() until a deadline instead. Whatever
// thread owns the connection calls them.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <memory>

namespace desktop::x11 {

using WaitClock = std::chrono::steady_clock;

// A reply of libxcb's, freed with free().
template <typename Reply>
using ReplyPtr = std::unique_ptr<Reply, decltype(&std::free)>;

template <typename Reply>
ReplyPtr<Reply> adopt(void* reply) {
  return ReplyPtr<Reply>(static_cast<Reply*>(reply), &std::free);
}

// Waits at most `timeout` for the connection to have something to read.
// False when poll() failed for another reason than a signal: the caller
// gives up rather than wait again at once.
[[nodiscard]] bool waitReadable(xcb_connection_t* c, std::chrono::milliseconds timeout);

// Sends what waits in libxcb's buffer, then waits until `deadline` for the
// reply to request `sequence`. The reply (the caller frees it); null when
// the request failed (its error is dropped), the connection is lost or was
// already broken, poll() failed, or no answer came in time. A reply that
// has not come when this gives up is discarded when it comes, so that it
// never waits in libxcb's queue.
[[nodiscard]] void* waitForReply(xcb_connection_t* c, unsigned int sequence,
                                 WaitClock::time_point deadline);

template <typename Reply>
[[nodiscard]] ReplyPtr<Reply> waitForReply(xcb_connection_t* c, unsigned int sequence,
                                           std::chrono::milliseconds timeout) {
  return adopt<Reply>(waitForReply(c, sequence, WaitClock::now() + timeout));
}

}  // namespace desktop::x11
