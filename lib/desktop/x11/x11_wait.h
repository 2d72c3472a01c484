// The one wait of the X11 platform on an X server, for the presenter and
// the clipboard, each on a connection of its own; whatever thread owns the
// connection calls it.
//
// libxcb's own waits (xcb_wait_for_reply) have no limit: a server that
// stops answering would hold the caller for ever. These wait on the
// connection's descriptor (process::waitUntil) instead: waitReadable() and
// waitForReply() until a deadline, ProgressWait for as long as the server
// keeps taking what it is sent.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>

#include "process/threads.h"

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
// False when the wait failed: the caller gives up rather than wait again.
[[nodiscard]] bool waitReadable(xcb_connection_t* c, std::chrono::milliseconds timeout);

// Sends what waits in libxcb's buffer, then waits until `deadline` for the
// reply to request `sequence`. The reply (the caller frees it); null when
// the request failed (its error is dropped), the connection is lost or was
// already broken, the wait failed, or no answer came in time. A reply that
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
// a proxy in between, takes them), or an answer asked for with ask() comes.
// Events do not count: another client can make the server send those
// while it serves none of our requests.
class ProgressWait {
 public:
  enum class Ended {
    ready,    // what the caller waited for holds
    stalled,  // nothing moved for `stall`
    stopped,  // `stop` is raised
    broken,   // the connection is lost, or the wait failed
  };

  // `stop`, when given, ends every wait once raised; it outlives this.
  ProgressWait(xcb_connection_t* c, std::chrono::milliseconds stall,
               const process::StopSignal* stop);

  // Asks for an answer after what was sent so far: a round trip
  // (GetInputFocus), which also tells when the server has handled it all.
  void ask();
  [[nodiscard]] bool allAnswered() const { return asked_.empty(); }
  // Whether the socket takes `bytes` more without a write blocking for
  // long: what it still holds and `bytes` fit in half its send buffer, or
  // it holds nothing.
  [[nodiscard]] bool roomFor(std::size_t bytes) const;

  // Sends what waits in libxcb's buffer and waits, while the server makes
  // progress, until `ready()` holds; the answers that came are taken before
  // each look. `ready` may read the connection's events.
  template <typename Ready>
  [[nodiscard]] Ended until(const Ready& ready) {
    for (;;) {
      if (stop_ && stop_->raised()) return Ended::stopped;
      takeAnswers();
      if (ready()) return Ended::ready;
      if (const std::optional<Ended> ended = step()) return *ended;
    }
  }
  // The reply to `sequence` (null for an error or when the wait ended
  // otherwise, the reply then discarded as in waitForReply).
  [[nodiscard]] void* reply(unsigned int sequence);
  template <typename Reply>
  [[nodiscard]] ReplyPtr<Reply> reply(unsigned int sequence) {
    return adopt<Reply>(reply(sequence));
  }

 private:
  void takeAnswers();
  // Waits at most a short slice (50 ms) for something to read or the stop;
  // nothing when the wait goes on.
  std::optional<Ended> step();

  xcb_connection_t* c_;
  std::chrono::milliseconds stall_;
  const process::StopSignal* stop_;
  std::size_t sendBuffer_;
  WaitClock::time_point lastMoved_;
  std::deque<unsigned int> asked_;  // the answers asked for, oldest first
};

}  // namespace desktop::x11
