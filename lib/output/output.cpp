#include "output/output.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "output/device.h"

namespace output {
namespace {

// Room for every line the watch can write (four) and a few failure lines.
constexpr std::size_t room = 16;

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
    // With no writer the line is dropped, which writeLine reports; there is
    // nowhere to say why.
    if (!device::startWriter([this] { run(); })) return false;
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
      device::put(line);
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
