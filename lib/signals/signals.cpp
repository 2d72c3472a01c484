#include "signals/signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <vector>

#include "process/threads.h"

namespace signals {

Queue::Queue(std::size_t room) : room_(room) {}

bool Queue::offer(int signal) {
  {
    const std::lock_guard lock(mutex_);
    if (items_.size() >= room_) return false;
    items_.push_back(signal);
  }
  ready_.notify_one();
  return true;
}

int Queue::take() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return !items_.empty(); });
  const int signal = items_.front();
  items_.pop_front();
  return signal;
}

std::optional<int> Queue::takeUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (!ready_.wait_until(lock, deadline, [this] { return !items_.empty(); })) return std::nullopt;
  const int signal = items_.front();
  items_.pop_front();
  return signal;
}

namespace {

constexpr int signalLimit = NSIG;

// The write end is read by the handler, so it is set before any handler is
// installed and never changes afterwards.
std::atomic<int> pipeWrite{-1};

void onSignal(int signal) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  // Non-blocking: when the pipe is full the signal is dropped, as a full
  // queue would drop it.
  [[maybe_unused]] const ssize_t written = write(pipeWrite.load(), &byte, 1);
  errno = saved;
}

std::unexpected<std::string> systemError(const std::string& what, int error) {
  const char* words = strerrordesc_np(error);
  return std::unexpected(what + ": " + (words ? words : "error " + std::to_string(error)));
}

struct Registry {
  std::mutex mutex;
  std::array<std::vector<Queue*>, signalLimit> subscribers;
  std::array<bool, signalLimit> taken{};  // our handler is installed
  std::array<struct sigaction, signalLimit> before{};
  int pipeRead = -1;

  void dispatch() {
    for (;;) {
      unsigned char byte = 0;
      const ssize_t got = read(pipeRead, &byte, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got != 1) return;  // cannot happen while the write end stays open
      const std::lock_guard lock(mutex);
      // Only the handler writes here, but a byte that is no watched signal
      // is dropped rather than trusted.
      if (byte >= signalLimit || !taken[byte]) continue;
      for (Queue* queue : subscribers[byte]) queue->offer(byte);
    }
  }

  // The self-pipe and the dispatcher, made on the first subscription that
  // needs them. Called with the mutex held.
  std::expected<void, std::string> startDelivery() {
    if (pipeRead >= 0) return {};
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      const int error = errno;  // before the text is made
      return systemError("cannot make the signal pipe", error);
    }
    // Only the write end stays non-blocking: the dispatcher sleeps in read.
    const int flags = fcntl(fds[0], F_GETFL);
    if (flags < 0 || fcntl(fds[0], F_SETFL, flags & ~O_NONBLOCK) != 0) {
      const int error = errno;
      close(fds[0]);
      close(fds[1]);
      return systemError("cannot set up the signal pipe", error);
    }
    pipeRead = fds[0];
    // The dispatcher takes no signals itself.
    auto started = process::startWithSignalsBlocked("the signal dispatcher", [this] { dispatch(); });
    if (!started) {
      close(fds[0]);
      close(fds[1]);
      pipeRead = -1;
      return std::unexpected(started.error());
    }
    started->detach();
    pipeWrite = fds[1];
    return {};
  }
};

// Never freed: the dispatcher thread and the handler use it for the rest of
// the process.
Registry& registry() {
  static Registry* const instance = new Registry;
  return *instance;
}

}  // namespace

std::expected<void, std::string> notify(Queue& queue, std::initializer_list<int> signals) {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  if (auto delivering = r.startDelivery(); !delivering) return delivering;
  std::expected<void, std::string> subscribed;
  sigset_t unblock;
  sigemptyset(&unblock);
  for (const int signal : signals) {
    if (signal <= 0 || signal >= signalLimit) {
      subscribed = std::unexpected("no such signal: " + std::to_string(signal));
      continue;
    }
    if (!r.taken[signal]) {
      struct sigaction action {};
      action.sa_handler = onSignal;
      action.sa_flags = SA_RESTART;
      sigemptyset(&action.sa_mask);
      if (sigaction(signal, &action, &r.before[signal]) != 0) {
        const int error = errno;  // before the text is made
        subscribed = systemError("cannot take over signal " + std::to_string(signal), error);
        continue;
      }
      r.taken[signal] = true;
    }
    r.subscribers[signal].push_back(&queue);
    sigaddset(&unblock, signal);
  }
  const int unblocked = pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  if (unblocked != 0) return systemError("cannot unblock the watched signals", unblocked);
  return subscribed;
}

void reset() {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  for (int signal = 1; signal < signalLimit; ++signal) {
    r.subscribers[signal].clear();
    if (!r.taken[signal]) continue;
    // Handing back what we took over: it was accepted once, so it is again.
    sigaction(signal, &r.before[signal], nullptr);
    r.taken[signal] = false;
  }
}

}  // namespace signals
