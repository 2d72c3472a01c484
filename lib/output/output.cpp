#include "output/output.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "process/threads.h"

namespace output {
namespace {

// Room for every line the watch can write (four) and a few failure lines.
constexpr std::size_t room = 16;

// Writes all of `line` to descriptor 1, however the device splits it.
// Returns false when the device refuses it.
bool writeWhole(std::string_view line) {
  while (!line.empty()) {
    const ssize_t written = write(STDOUT_FILENO, line.data(), line.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    line.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// A write to a pipe whose reader has gone raises SIGPIPE in the writing
// thread. The writer keeps it blocked, so the write fails with EPIPE
// instead, and takes the pending signal back so that it never reaches the
// process.
void discardPendingSigpipe() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  const timespec none{0, 0};
  while (sigtimedwait(&pipe, nullptr, &none) == SIGPIPE) {
  }
}

class Writer {
 public:
  bool post(std::string_view line) {
    {
      const std::lock_guard lock(mutex_);
      if (!started_ && !start()) return false;
      if (lines_.size() >= room) {
        ++finished_;  // dropped counts as done for drain()
        ++queued_;
        return false;
      }
      lines_.emplace_back(line);
      ++queued_;
    }
    ready_.notify_one();
    return true;
  }

  bool drain(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = queued_;
    return done_.wait_for(lock, limit, [&] { return finished_ >= target; });
  }

 private:
  // Called with the mutex held, once.
  bool start() {
    // Signals belong to the threads that watch them, and SIGPIPE must stay
    // blocked here.
    // With no writer the line is dropped, which writeLine reports; there is
    // nowhere to say why.
    auto started = process::startWithSignalsBlocked("the output writer", [this] { run(); });
    if (!started) return false;
    started->detach();
    started_ = true;
    return true;
  }

  [[noreturn]] void run() {
    for (;;) {
      std::string line;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !lines_.empty(); });
        line = std::move(lines_.front());
        lines_.pop_front();
      }
      if (!writeWhole(line)) discardPendingSigpipe();
      {
        const std::lock_guard lock(mutex_);
        ++finished_;
      }
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable done_;
  std::deque<std::string> lines_;
  std::uint64_t queued_ = 0;    // lines handed over, dropped ones included
  std::uint64_t finished_ = 0;  // lines written, refused or dropped
  bool started_ = false;
};

// Never freed: the writer thread runs until the process ends.
Writer& writer() {
  static Writer* const instance = new Writer;
  return *instance;
}

}  // namespace

bool writeLine(std::string_view line) { return writer().post(line); }

bool drain(std::chrono::milliseconds limit) { return writer().drain(limit); }

}  // namespace output
