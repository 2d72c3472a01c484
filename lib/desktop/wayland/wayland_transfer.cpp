#include "desktop/wayland/wayland_transfer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace desktop::wayland {
namespace {

// The text under every name a reader may ask for it by: Wayland's own
// first, then the X names that XWayland's bridge and older toolkits use.
constexpr std::array<std::string_view, 5> plainTypes = {
    "text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "TEXT", "STRING"};
constexpr std::string_view hintType = "x-kde-passwordManagerHint";
constexpr std::array<std::string_view, 6> secretTypes = {
    plainTypes[0], plainTypes[1], plainTypes[2], plainTypes[3], plainTypes[4], hintType};

// The write that met a reader gone left SIGPIPE pending on this thread,
// which blocks it: taken back, so it never reaches the process.
void discardPendingSigpipe() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigset_t pending;
  if (sigpending(&pending) != 0 || sigismember(&pending, SIGPIPE) != 1) return;
  const timespec none{0, 0};
  while (sigtimedwait(&pipe, nullptr, &none) == SIGPIPE) {
  }
}

void closeDescriptor(int fd) {
  // Linux closes the descriptor even when close reports EINTR: never again.
  [[maybe_unused]] const int closed = close(fd);
}

// Only a pipe or a socket takes O_NONBLOCK at its word. A regular file or
// a device ignores it, and a write to a file on a FUSE mount returns when
// the mount's server says so, perhaps never. The type is read from what
// the kernel has cached (AT_STATX_DONT_SYNC), so that asking it is no
// request to such a server either; an inode's type never changes.
bool isPipeOrSocket(int fd) {
  struct statx about {};
  if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_TYPE, &about) != 0 ||
      (about.stx_mask & STATX_TYPE) == 0) {
    return false;
  }
  return S_ISFIFO(about.stx_mode) || S_ISSOCK(about.stx_mode);
}

}  // namespace

std::span<const std::string_view> offeredTypes(ui::Sensitivity sensitivity) {
  if (sensitivity == ui::Sensitivity::Secret) return secretTypes;
  return plainTypes;
}

Payload payloadFor(std::string_view mime, ui::Sensitivity sensitivity) {
  if (std::ranges::find(plainTypes, mime) != plainTypes.end()) return Payload::Text;
  if (sensitivity == ui::Sensitivity::Secret && mime == hintType) return Payload::Hint;
  return Payload::Nothing;
}

std::expected<CopyToken, std::string> CopyToken::make() {
  std::array<unsigned char, 16> random{};
  std::size_t got = 0;
  while (got < random.size()) {
    const ssize_t n = getrandom(random.data() + got, random.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected("the random source failed for the copy's token");
    got += static_cast<std::size_t>(n);
  }
  constexpr std::string_view digits = "0123456789abcdef";
  CopyToken token;
  auto out = std::ranges::copy(prefix, token.mime_.begin()).out;
  for (const unsigned char byte : random) {
    *out++ = digits[byte >> 4];
    *out++ = digits[byte & 0xf];
  }
  return token;
}

ui::CopyResult copyResult(const SelectionAnswer& answer) {
  if (answer.cancelled) return ui::CopyResult::Failed;
  if (answer.selectionSeen) {
    return answer.selectionOurs ? ui::CopyResult::Copied : ui::CopyResult::Failed;
  }
  return answer.focused ? ui::CopyResult::Failed : ui::CopyResult::Copied;
}

SendWriter::SendStep SendWriter::writeSome(Send& send) {
  while (!send.left.empty()) {
    const ssize_t n = write(send.fd, send.left.data(), send.left.size());
    if (n > 0) {
      send.left = send.left.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return SendStep::More;
    if (n < 0 && errno == EPIPE) discardPendingSigpipe();
    return SendStep::Broken;
  }
  return SendStep::Done;
}

SendWriter::Started SendWriter::start(int fd, std::span<const char> bytes, Clock::time_point now) {
  if (fd < 0) return Started::Failed;
  if (!isPipeOrSocket(fd)) {
    closeDescriptor(fd);
    return Started::Failed;
  }
  if (sends_.size() >= maxInFlight) {
    closeDescriptor(fd);
    return Started::Refused;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    closeDescriptor(fd);
    return Started::Failed;
  }
  Send send{fd, bytes, now + sendLimit};
  switch (writeSome(send)) {
    case SendStep::Done:
      closeDescriptor(fd);
      return Started::Written;
    case SendStep::Broken:
      closeDescriptor(fd);
      return Started::Failed;
    case SendStep::More:
      break;
  }
  sends_.push_back(send);
  return Started::Writing;
}

void SendWriter::service(Clock::time_point now) {
  std::erase_if(sends_, [now](Send& send) {
    const bool ended = writeSome(send) != SendStep::More || now >= send.deadline;
    if (ended) closeDescriptor(send.fd);
    return ended;
  });
}

void SendWriter::addPollFds(std::vector<pollfd>& fds) const {
  for (const Send& send : sends_) fds.push_back({send.fd, POLLOUT, 0});
}

std::optional<SendWriter::Clock::time_point> SendWriter::nextDeadline() const {
  if (sends_.empty()) return std::nullopt;
  return std::ranges::min(sends_, {}, &Send::deadline).deadline;
}

void SendWriter::dropAll() {
  for (const Send& send : sends_) closeDescriptor(send.fd);
  sends_.clear();
}

}  // namespace desktop::wayland
