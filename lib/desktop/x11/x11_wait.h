// The bounded waits for the X server, shared by the presenter and the
// clipboard, each on a connection of its own.
//
// libxcb's own waits (xcb_wait_for_reply) have no limit: a server that
// stops answering would hold the caller for ever. These wait on the
// connection's descriptor with poll() instead: waitForReply() until a
// deadline, Progress for as long as the server keeps taking what it is
// sent. Whatever thread owns the connection calls them.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstddef>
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

// Judges a server by its progress, not by one bound: a slow link or a
// server held by another client's grab is waited out as long as something
// moves, and counts as lost only when nothing has moved for `stall`. What
// moves: the bytes the socket still holds to send get fewer (the server, or
// a proxy in between, takes them), or the caller sees an answer and says so
// (moved()). Events do not count: another client can make the server send
// those while it serves none of our requests.
class Progress {
 public:
  enum class Step {
    waited,       // a slice has passed, or the connection has something to read
    stalled,      // nothing moved for `stall`
    interrupted,  // `interrupt` is readable
    broken,       // the connection is lost, or poll() failed
  };

  // `interrupt`: a descriptor that, once readable, ends every wait at once;
  // -1 for none.
  Progress(xcb_connection_t* c, std::chrono::milliseconds stall, int interrupt);

  // Something moved now: an answer came.
  void moved() { lastMoved_ = WaitClock::now(); }
  // Sends what waits in libxcb's buffer and waits at most a short slice
  // (50 ms) for something to read or for the interrupt.
  [[nodiscard]] Step step();
  // Whether the socket takes `bytes` more without a write blocking for
  // long: what it still holds and `bytes` fit in half its send buffer, or
  // it holds nothing.
  [[nodiscard]] bool roomFor(std::size_t bytes) const;

 private:
  xcb_connection_t* c_;
  std::chrono::milliseconds stall_;
  int interrupt_;
  std::size_t sendBuffer_;
  WaitClock::time_point lastMoved_;
};

}  // namespace desktop::x11
