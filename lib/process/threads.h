// The two shapes every thread of this program takes, and the one wait on
// descriptors they are made of, in one place.
//
// A thread of ours starts with every signal blocked. Signals belong to the
// threads that watch them (lib/signals, and the main thread), and a helper
// thread that took one would be interrupted in a call it did not expect to
// fail, or would run a handler meant for another thread.
//
// A thread that serves descriptors (a bus, an X connection, a pipe) sleeps
// in waitOrStop(): on its own descriptors and on a StopSignal the owner
// raises, never longer than a bound it gives. So the owner can always end
// it, and a lost wake-up costs at most one bound. Every other wait on
// descriptors is waitUntil(), which waitOrStop() is made of.
//
// Every call returns its failure as a value (std::expected, the reason in
// plain words); nothing throws.
#pragma once

#include <poll.h>

#include <chrono>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

namespace process {

// Starts `body` on a new thread with every signal blocked. `what` names the
// thread for the reason ("the signal dispatcher"). Returns the running,
// joinable thread; or, with nothing started, "cannot start " + `what` + ": "
// and the system's words for the error. The calling thread's own mask is
// what it was before, whatever happens. Any thread.
[[nodiscard]] std::expected<std::thread, std::string> startWithSignalsBlocked(
    std::string_view what, std::function<void()> body);

// A descriptor that becomes readable, and stays readable, once raised.
// raise() may be called from any thread, any number of times; the
// descriptor belongs to the signal and is closed with it.
class StopSignal {
 public:
  // A new signal, not raised; or, when the system gives no descriptor,
  // "cannot make a stop signal: " and the system's words for the error.
  [[nodiscard]] static std::expected<StopSignal, std::string> make();
  StopSignal(StopSignal&& other) noexcept;
  StopSignal& operator=(StopSignal&& other) noexcept;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  ~StopSignal();

  // Cannot fail: the counter behind it is far from full.
  void raise() const;
  [[nodiscard]] bool raised() const;
  [[nodiscard]] int descriptor() const { return fd_; }

 private:
  explicit StopSignal(int fd) : fd_(fd) {}
  int fd_;
};

enum class Woken {
  Stopped,   // the stop signal is raised (it wins over ready descriptors)
  Ready,     // at least one watched descriptor has an event: see its revents
  TimedOut,  // the time passed and nothing happened
  Failed,    // poll failed (not EINTR; errno says why): the descriptors are no use
};

// The one wait on descriptors of this program: until one of `watched` has
// an event it asks for or `deadline` has passed. An interrupted wait goes
// on with what is left. `watched`'s revents are set on Ready and cleared
// otherwise. A descriptor below 0 is ignored, as poll does. Any thread.
[[nodiscard]] Woken waitUntil(std::span<pollfd> watched,
                              std::chrono::steady_clock::time_point deadline);

// waitUntil on `watched` and `stop` for at most `bound` (a negative bound
// is no wait at all, only a look).
[[nodiscard]] Woken waitOrStop(std::span<pollfd> watched, const StopSignal& stop,
                               std::chrono::milliseconds bound);

}  // namespace process
