// Process signals delivered to queues: delivery only, no policy.
//
// A watched signal is blocked in every thread, so the kernel keeps it
// pending on the process, and one dispatcher thread takes it from there
// through a signalfd and offers it to every queue subscribed to it, in the
// order the queues were subscribed. No signal handler runs for it in any
// thread, so no thread is interrupted by it and no handler's timing decides
// whether it arrives (a sanitizer's runtime that postpones handlers until a
// thread calls into it can hold one back for good). The thread that takes
// the signals is that dispatcher and nobody else.
//
// A thread that has the signals unblocked all the same (one made before the
// subscription, or one that unblocks them itself) still gets them through an
// async-signal-safe handler, which writes the number to a non-blocking
// self-pipe that the dispatcher reads too. A signal sent to one thread
// (tgkill, raise) rather than to the process stays pending on that thread
// while it blocks it: send signals to the process.
//
// A queue's offer never waits: a signal that finds a queue full is dropped
// for that queue. What a signal means (which line, which exit status) is
// decided by whoever takes it from its queue; in this program that is the
// watch of lib/cli alone.
//
// The dispatcher, the descriptors and the subscription table live for the
// whole process and are never freed, so a return from main cannot race with
// them. A subscribed queue must likewise outlive every signal that may reach
// it: subscribe only queues that live for the process. All functions are
// thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>

namespace signals {

// A queue of signal numbers with a fixed room.
class Queue {
 public:
  explicit Queue(std::size_t room);
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Adds `signal` if there is room; returns whether it was added. Never
  // waits (beyond the queue's own short critical section).
  bool offer(int signal);
  // Waits, with no time limit, for a signal and removes it.
  [[nodiscard]] int take();
  // Waits until `deadline` at the latest; the signal, or none when the
  // deadline passed first.
  [[nodiscard]] std::optional<int> takeUntil(std::chrono::steady_clock::time_point deadline);

 private:
  const std::size_t room_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<int> items_;
};

// Subscribes `queue` to each of `signals`, taking each signal over even if
// the process started with it ignored or blocked: from then on it no longer
// has its default effect and only reaches the subscribed queues. The signals
// are blocked in the calling thread, and so in every thread it starts later;
// call it before other threads exist, or they keep the mask they had (and
// take the signals through the handler). A program started from a thread of
// the process inherits the blocked mask.
//
// Returns nothing when every signal is subscribed and blocked. Otherwise
// the reason, in plain words: the delivery cannot be set up (no signalfd,
// no self-pipe, no dispatcher thread), and nothing is subscribed; the system
// refuses a signal (the last one refused is named), and the other signals'
// subscriptions stand while a refused signal keeps its disposition; or the
// signals cannot be watched or blocked, and their subscriptions stand (they
// come through the handler).
[[nodiscard]] std::expected<void, std::string> notify(Queue& queue,
                                                      std::initializer_list<int> signals);

// Cancels every subscription of the process, for all signals, hands each
// signal back to the disposition it had before its first subscription, and
// unblocks those signals in the calling thread (other threads keep their
// mask).
void reset();

}  // namespace signals
