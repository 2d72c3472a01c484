// Standard output on Linux: descriptor 1, with SIGPIPE kept from the
// process.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "output/device.h"
#include "process/threads.h"

namespace output::device {
namespace {

// Writes all of `line` to descriptor 1; false when the device refuses it.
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

}  // namespace

void put(std::string_view line) {
  if (!writeWhole(line)) discardPendingSigpipe();
}

bool startWriter(std::function<void()> body) {
  // Signals belong to the threads that watch them, and SIGPIPE must stay
  // blocked here.
  auto started = process::startWithSignalsBlocked("the output writer", std::move(body));
  if (!started) return false;
  started->detach();
  return true;
}

}  // namespace output::device
