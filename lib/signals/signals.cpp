#include "signals/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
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
  int pipeRead = -1;    // the handler's bytes, from a thread that has them unblocked
  int signalFd = -1;    // the signals pending on the process, blocked in every thread

  // Offers `signal` to its queues, if it is still taken.
  void deliver(int signal) {
    const std::lock_guard lock(mutex);
    // Only the handler and the kernel write here, but a number that is no
    // watched signal is dropped rather than trusted.
    if (signal <= 0 || signal >= signalLimit || !taken[signal]) return;
    for (Queue* queue : subscribers[signal]) queue->offer(signal);
  }

  // The set the signalfd should take: what is taken now. Called with the
  // mutex held.
  sigset_t takenSet() const {
    sigset_t set;
    sigemptyset(&set);
    for (int signal = 1; signal < signalLimit; ++signal) {
      if (taken[signal]) sigaddset(&set, signal);
    }
    return set;
  }

  // Only this thread changes the signalfd's set, after each change of the
  // table (notify and reset wake it with a 0 on the pipe), so the descriptor
  // has one user. A signal blocked before the set names it stays pending on
  // the process and is read on the next pass.
  void dispatch() {
    sigset_t watching;
    sigemptyset(&watching);
    for (;;) {
      sigset_t want;
      {
        const std::lock_guard lock(mutex);
        want = takenSet();
      }
      bool same = true;
      for (int signal = 1; signal < signalLimit; ++signal) {
        same = same && sigismember(&want, signal) == sigismember(&watching, signal);
      }
      // The descriptor and the set are our own: the kernel refuses neither.
      if (!same && signalfd(signalFd, &want, 0) >= 0) watching = want;
      pollfd fds[2] = {{signalFd, POLLIN, 0}, {pipeRead, POLLIN, 0}};
      // No bound: what comes here is signals and our own pipe, never the
      // answer of another process, and a table change writes to the pipe.
      // Fails only for a reason two descriptors of our own cannot meet.
      if (process::waitUntil(fds, std::chrono::steady_clock::time_point::max()) !=
          process::Woken::Ready) {
        return;
      }
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo info{};
        const ssize_t got = read(signalFd, &info, sizeof info);
        // Anything short of a whole record (EAGAIN: nothing pending after
        // all) delivers nothing.
        if (got == static_cast<ssize_t>(sizeof info)) deliver(static_cast<int>(info.ssi_signo));
      }
      if (fds[1].revents & POLLIN) {
        unsigned char byte = 0;
        if (read(pipeRead, &byte, 1) == 1) deliver(byte);  // 0: the table changed
      }
      if ((fds[0].revents | fds[1].revents) & (POLLERR | POLLHUP | POLLNVAL)) return;
    }
  }

  // Tells the dispatcher that the table changed. Called with the mutex held.
  void tableChanged() const {
    const unsigned char changed = 0;
    // A full pipe wakes the dispatcher all the same.
    [[maybe_unused]] const ssize_t written = write(pipeWrite.load(), &changed, 1);
  }

  // The signalfd, the self-pipe and the dispatcher, made on the first
  // subscription that needs them. Called with the mutex held.
  std::expected<void, std::string> startDelivery() {
    if (pipeRead >= 0) return {};
    sigset_t none;
    sigemptyset(&none);
    const int fd = signalfd(-1, &none, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0) {
      const int error = errno;  // before the text is made
      return systemError("cannot make the signal descriptor", error);
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      const int error = errno;
      close(fd);
      return systemError("cannot make the signal pipe", error);
    }
    signalFd = fd;
    pipeRead = fds[0];
    // The dispatcher takes no signals itself: it reads them.
    auto started = process::startWithSignalsBlocked("the signal dispatcher", [this] { dispatch(); });
    if (!started) {
      close(fd);
      close(fds[0]);
      close(fds[1]);
      signalFd = -1;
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
  sigset_t block;
  sigemptyset(&block);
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
    sigaddset(&block, signal);
  }
  r.tableChanged();
  const int blocked = pthread_sigmask(SIG_BLOCK, &block, nullptr);
  if (blocked != 0) return systemError("cannot hold back the watched signals", blocked);
  return subscribed;
}

void reset() {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  sigset_t unblock;
  sigemptyset(&unblock);
  for (int signal = 1; signal < signalLimit; ++signal) {
    r.subscribers[signal].clear();
    if (!r.taken[signal]) continue;
    // Handing back what we took over: it was accepted once, so it is again.
    sigaction(signal, &r.before[signal], nullptr);
    r.taken[signal] = false;
    sigaddset(&unblock, signal);
  }
  if (r.signalFd < 0) return;
  // The dispatcher takes nothing more, and the calling thread gets the
  // signals as their old dispositions say (the set is our own: unblocking
  // cannot fail).
  r.tableChanged();
  pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
}

}  // namespace signals
