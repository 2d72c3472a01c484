#include "desktop/clipboard_mailbox.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace desktop {
namespace {

std::string systemWords(int error) {
  const char* words = strerrordesc_np(error);
  return words ? words : "error " + std::to_string(error);
}

void closeDescriptor(int fd) {
  // Linux closes the descriptor even when close reports EINTR: never again.
  [[maybe_unused]] const int closed = close(fd);
}

}  // namespace

CopyReports::CopyReports(ClipboardMailbox* mailbox, ui::Clipboard::Done done,
                         ui::Clipboard::Kept kept)
    : mailbox_(mailbox), done_(std::move(done)), kept_(std::move(kept)) {}

CopyReports::CopyReports(CopyReports&& other) noexcept
    : mailbox_(std::exchange(other.mailbox_, nullptr)),
      done_(std::exchange(other.done_, nullptr)),
      kept_(std::exchange(other.kept_, nullptr)),
      result_(std::exchange(other.result_, std::nullopt)),
      read_(std::exchange(other.read_, false)) {}

CopyReports& CopyReports::operator=(CopyReports&& other) noexcept {
  mailbox_ = std::exchange(other.mailbox_, nullptr);
  done_ = std::exchange(other.done_, nullptr);
  kept_ = std::exchange(other.kept_, nullptr);
  result_ = std::exchange(other.result_, std::nullopt);
  read_ = std::exchange(other.read_, false);
  return *this;
}

void CopyReports::done(ui::CopyResult result) {
  if (result_) return;
  result_ = result;
  if (mailbox_) std::exchange(mailbox_, nullptr)->awaitingDone_ = false;
  if (result == ui::CopyResult::Failed) kept_ = nullptr;
  if (const ui::Clipboard::Done told = std::exchange(done_, nullptr)) told(result);
  if (result == ui::CopyResult::Copied && kept_ && read_) kept_();
}

void CopyReports::readBy() {
  if (!listening()) return;
  read_ = true;
  if (result_ == ui::CopyResult::Copied) kept_();
}

bool CopyReports::listening() const {
  return kept_ != nullptr && result_ != ui::CopyResult::Failed && !read_;
}

std::expected<std::unique_ptr<ClipboardMailbox>, std::string> ClipboardMailbox::open(
    std::unique_ptr<Server> server, std::chrono::milliseconds withdrawBound,
    std::function<InputSerial()> latestSerial) {
  auto stop = process::StopSignal::make();
  if (!stop) return std::unexpected(std::move(stop.error()));
  std::array<int, 2> wake{};
  if (pipe2(wake.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
    return std::unexpected("cannot make the clipboard's wake pipe: " + systemWords(errno));
  }
  std::unique_ptr<ClipboardMailbox> mailbox(
      new ClipboardMailbox(std::move(server), withdrawBound, std::move(latestSerial), wake[0],
                           wake[1], std::move(*stop)));
  auto started = process::startWithSignalsBlocked("the clipboard thread", [m = mailbox.get()] {
    // Only for tools that list threads; a missing name changes nothing.
    [[maybe_unused]] const int named = pthread_setname_np(pthread_self(), "clipboard");
    m->server_->serve(*m);
  });
  if (!started) return std::unexpected(std::move(started.error()));
  mailbox->thread_ = std::move(*started);
  return mailbox;
}

ClipboardMailbox::ClipboardMailbox(std::unique_ptr<Server> server,
                                   std::chrono::milliseconds withdrawBound,
                                   std::function<InputSerial()> latestSerial, int wakeRead,
                                   int wakeWrite, process::StopSignal stop)
    : server_(std::move(server)), withdrawBound_(withdrawBound),
      latestSerial_(std::move(latestSerial)), wakeRead_(wakeRead), wakeWrite_(wakeWrite),
      stop_(std::move(stop)) {}

ClipboardMailbox::~ClipboardMailbox() {
  const InputSerial last = latestSerial();
  std::optional<Copy> untaken;
  {
    const std::lock_guard lock(mutex_);
    untaken = std::exchange(pending_, std::nullopt);
    endSerial_ = last;
  }
  // Wiped, and its callbacks never called.
  untaken.reset();
  if (thread_.joinable()) {
    stop_.raise();
    thread_.join();
  }
  server_.reset();
  closeDescriptor(wakeRead_);
  closeDescriptor(wakeWrite_);
}

void ClipboardMailbox::setContent(std::string_view text, ui::Sensitivity sensitivity, Done done,
                                  Kept kept) {
  if (sensitivity != ui::Sensitivity::Secret) kept = nullptr;
  // Made outside the lock; a copy the thread has not taken yet goes, wiped,
  // with the callbacks it never calls, once the lock is let go.
  std::optional<Copy> copy(Copy{secret::String(text.data(), text.size()), sensitivity,
                                latestSerial(), CopyReports(this, std::move(done), std::move(kept))});
  {
    const std::lock_guard lock(mutex_);
    std::swap(pending_, copy);
  }
  wake();
}

void ClipboardMailbox::withdrawSecret() {
  const InputSerial serial = latestSerial();
  std::unique_lock lock(mutex_);
  withdrawalAsked_ = serial;
  withdrawn_ = false;
  lock.unlock();
  wake();
  lock.lock();
  [[maybe_unused]] const bool heard =
      withdrawnHeard_.wait_for(lock, withdrawBound_, [this] { return withdrawn_; });
}

std::optional<ClipboardMailbox::Copy> ClipboardMailbox::takeCopy() {
  if (awaitingDone_) return std::nullopt;
  std::optional<Copy> copy;
  {
    const std::lock_guard lock(mutex_);
    copy = std::exchange(pending_, std::nullopt);
  }
  awaitingDone_ = copy.has_value();
  return copy;
}

void ClipboardMailbox::serveWithdrawal(const std::function<void(InputSerial)>& withdraw) {
  std::optional<InputSerial> asked;
  {
    const std::lock_guard lock(mutex_);
    asked = std::exchange(withdrawalAsked_, std::nullopt);
  }
  if (!asked) return;
  withdraw(*asked);
  {
    const std::lock_guard lock(mutex_);
    withdrawn_ = true;
  }
  withdrawnHeard_.notify_all();
}

process::Woken ClipboardMailbox::wait(std::vector<pollfd>& watched,
                                      std::chrono::milliseconds bound) {
  return wait(watched, [bound](std::span<pollfd> fds, const process::StopSignal& stop) {
    return process::waitOrStop(fds, stop, bound);
  });
}

process::Woken ClipboardMailbox::wait(std::vector<pollfd>& watched, const Sleep& sleep) {
  watched.push_back({wakeRead_, POLLIN, 0});
  const process::Woken woken = sleep(watched, stop_);
  const bool woke = woken == process::Woken::Ready && watched.back().revents != 0;
  watched.pop_back();
  if (woke) drainWake();
  return woken;
}

ClipboardMailbox::InputSerial ClipboardMailbox::endSerial() {
  const std::lock_guard lock(mutex_);
  return endSerial_;
}

ClipboardMailbox::InputSerial ClipboardMailbox::latestSerial() const {
  return latestSerial_ ? latestSerial_() : std::nullopt;
}

void ClipboardMailbox::wake() const {
  const char byte = 0;
  // A full pipe already wakes the thread; nothing else can fail here.
  while (write(wakeWrite_, &byte, 1) < 0 && errno == EINTR) {
  }
}

void ClipboardMailbox::drainWake() const {
  std::array<char, 64> bytes{};
  for (;;) {
    const ssize_t n = read(wakeRead_, bytes.data(), bytes.size());
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    return;  // empty (EAGAIN)
  }
}

}  // namespace desktop
