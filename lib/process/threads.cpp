#include "process/threads.h"

#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

namespace process {
namespace {

// `what` and the system's words for the errno value `error`.
std::string systemError(std::string_view what, int error) {
  const char* words = strerrordesc_np(error);
  return std::string(what) + ": " + (words ? words : "error " + std::to_string(error));
}

}  // namespace

std::expected<std::thread, std::string> startWithSignalsBlocked(std::string_view what,
                                                                std::function<void()> body) {
  const std::string failure = "cannot start " + std::string(what);
  sigset_t all, before;
  sigfillset(&all);
  // A new thread takes the mask of the thread that makes it.
  if (const int blocked = pthread_sigmask(SIG_SETMASK, &all, &before); blocked != 0) {
    return std::unexpected(systemError(failure, blocked));
  }
  std::expected<std::thread, std::string> started;
  try {
    started = std::thread(std::move(body));
  } catch (const std::system_error& failed) {
    started = std::unexpected(systemError(failure, failed.code().value()));
  } catch (const std::bad_alloc&) {
    started = std::unexpected(systemError(failure, ENOMEM));
  }
  // Setting back a mask that the system just gave us cannot fail.
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return started;
}

std::expected<StopSignal, std::string> StopSignal::make() {
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return std::unexpected(systemError("cannot make a stop signal", errno));
  return StopSignal(fd);
}

StopSignal::StopSignal(StopSignal&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

StopSignal& StopSignal::operator=(StopSignal&& other) noexcept {
  std::swap(fd_, other.fd_);
  return *this;
}

StopSignal::~StopSignal() {
  if (fd_ >= 0) close(fd_);
}

void StopSignal::raise() const {
  const std::uint64_t one = 1;
  // An eventfd refuses a write only when its counter would overflow, which
  // no number of raises in a process's life comes near.
  [[maybe_unused]] const ssize_t written = write(fd_, &one, sizeof one);
}

bool StopSignal::raised() const {
  pollfd fd{fd_, POLLIN, 0};
  return waitUntil({&fd, 1}, std::chrono::steady_clock::now()) == Woken::Ready;
}

Woken waitUntil(std::span<pollfd> watched, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int timeout = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
        left.count(), 0, INT_MAX));
    const int ready = poll(watched.data(), watched.size(), timeout);
    if (ready < 0 && errno == EINTR) continue;
    // A deadline beyond what one poll can wait (24 days) is waited for on.
    if (ready == 0 && std::chrono::steady_clock::now() < deadline) continue;
    if (ready > 0) return Woken::Ready;
    for (pollfd& fd : watched) fd.revents = 0;
    return ready == 0 ? Woken::TimedOut : Woken::Failed;
  }
}

Woken waitOrStop(std::span<pollfd> watched, const StopSignal& stop,
                 std::chrono::milliseconds bound) {
  std::vector<pollfd> fds(watched.begin(), watched.end());
  fds.push_back({stop.descriptor(), POLLIN, 0});
  const Woken woken =
      waitUntil(fds, std::chrono::steady_clock::now() + std::max(bound, std::chrono::milliseconds(0)));
  const bool stopped = woken == Woken::Ready && fds.back().revents != 0;
  for (std::size_t i = 0; i < watched.size(); ++i) {
    watched[i].revents = woken == Woken::Ready && !stopped ? fds[i].revents : 0;
  }
  return stopped ? Woken::Stopped : woken;
}

}  // namespace process
