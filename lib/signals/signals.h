// Process signals delivered to queues.
//
// One async-signal-safe handler (installed with sigaction) writes each
// signal number to a non-blocking self-pipe; one dispatcher thread reads the
// pipe and offers the signal to every queue subscribed to it, in the order
// the queues were subscribed. A queue's offer never waits: a signal that
// finds a queue full is dropped for that queue.
//
// The dispatcher, the pipe and the subscription table live for the whole
// process and are never freed, so a return from main cannot race with them.
// A subscribed queue must likewise outlive every signal that may reach it:
// subscribe only queues that live for the process. All functions are
// thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <mutex>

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
  // How many signals offer() has added so far.
  [[nodiscard]] std::uint64_t accepted() const;

 private:
  const std::size_t room_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<int> items_;
  std::uint64_t accepted_ = 0;
};

// Subscribes `queue` to each of `signals`, taking each signal over even if
// the process started with it ignored: from then on it no longer has its
// default effect and only reaches the subscribed queues.
void notify(Queue& queue, std::initializer_list<int> signals);

// Cancels every subscription of the process, for all signals, and hands
// each signal back to the disposition it had before its first subscription.
void reset();

// Records that the process is on its way to a normal exit (main is about to
// return, status 0), because a signal asked for it or because exit() has
// begun. A watch that would end the process at once on a later signal
// consults this so as not to cut that exit short; time-outs that guard
// against a normal exit that never comes still apply. One way: it cannot be
// taken back.
void expectNormalExit();
[[nodiscard]] bool normalExitExpected();

}  // namespace signals
