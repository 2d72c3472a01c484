#include "signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>
#include <vector>

namespace signals {

Queue::Queue(std::size_t room) : room_(room) {}

bool Queue::offer(int signal) {
  {
    const std::lock_guard lock(mutex_);
    if (items_.size() >= room_) return false;
    items_.push_back(signal);
    ++accepted_;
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

std::uint64_t Queue::accepted() const {
  const std::lock_guard lock(mutex_);
  return accepted_;
}

namespace {

constexpr int signalLimit = NSIG;

// The write end is read by the handler, so it is set once, before any
// handler is installed, and never changes.
int pipeWrite = -1;

void onSignal(int signal) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  // Non-blocking: when the pipe is full the signal is dropped, as a full
  // queue would drop it.
  [[maybe_unused]] const ssize_t written = write(pipeWrite, &byte, 1);
  errno = saved;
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
      for (Queue* queue : subscribers[byte]) queue->offer(byte);
    }
  }
};

// Made on first use and never freed: the dispatcher thread and the handler
// use it for the rest of the process.
Registry& registry() {
  static Registry* const instance = [] {
    auto* made = new Registry;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
      fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
      made->pipeRead = fds[0];
      pipeWrite = fds[1];
      std::thread([made] { made->dispatch(); }).detach();
    }
    return made;
  }();
  return *instance;
}

std::atomic<bool> normalExit{false};

}  // namespace

void expectNormalExit() { normalExit = true; }

bool normalExitExpected() { return normalExit; }

void notify(Queue& queue, std::initializer_list<int> signals) {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  for (const int signal : signals) {
    if (signal <= 0 || signal >= signalLimit) continue;
    r.subscribers[signal].push_back(&queue);
    if (r.taken[signal]) continue;
    struct sigaction action {};
    action.sa_handler = onSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(signal, &action, &r.before[signal]) == 0) r.taken[signal] = true;
  }
}

void reset() {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  for (int signal = 1; signal < signalLimit; ++signal) {
    r.subscribers[signal].clear();
    if (!r.taken[signal]) continue;
    sigaction(signal, &r.before[signal], nullptr);
    r.taken[signal] = false;
  }
}

}  // namespace signals
