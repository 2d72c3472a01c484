// The front half of a clipboard the program owns itself, the same on every
// platform: what the main thread leaves for the thread that serves the
// selection, and how it asks that thread to let a secret go or to end. A
// platform's owner (x11/x11_clipboard.h, wayland/wayland_clipboard.h) is
// the Server: it speaks its protocol on that thread and nothing else.
//
// Copies one after another: a copy the server has not yet taken when the
// next comes is replaced by it, wiped, and never reports; one it has taken
// reports (done) before the next is handed out. At the end a copy not yet
// taken is wiped and never reports; one under way ends and reports from
// within the destructor, on the serving thread, so whoever is told must
// outlive the clipboard or drop what comes late (ui::Window does). Every
// text is in the secret pool, and the server wipes what it takes.
//
// Threads: open(), setContent() and the destructor belong to one thread
// (the main thread); withdrawSecret() may come from any, one call at a
// time, while the mailbox lives. The serving thread is the mailbox's,
// started with every signal blocked (process/threads.h); it runs
// Server::serve() and sleeps only in wait(). Either side holds the lock
// only to move things in and out, never while the server waits for its
// display or calls `done`. The main thread waits for the serving thread
// only in withdrawSecret() (bounded) and in the destructor.
#pragma once

#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "process/threads.h"
#include "secret/secret.h"
#include "ui/window.h"

namespace desktop {

class ClipboardMailbox;

// What a copy tells whoever made it, in ui::Clipboard's order: `done` once,
// then, for a secret it copied, `kept` once at most. Serving thread.
class CopyReports {
 public:
  CopyReports() = default;
  CopyReports(CopyReports&& other) noexcept;
  CopyReports& operator=(CopyReports&& other) noexcept;
  CopyReports(const CopyReports&) = delete;
  CopyReports& operator=(const CopyReports&) = delete;
  ~CopyReports() = default;

  // How the copy ended; only the first call is told. After Failed no
  // read ever is.
  void done(ui::CopyResult result);
  // Another program read the secret: told once done() has heard Copied, at
  // once if it has; the first read alone.
  void readBy();
  // Whether a read would still be told.
  [[nodiscard]] bool listening() const;

 private:
  friend class ClipboardMailbox;
  CopyReports(ClipboardMailbox* mailbox, ui::Clipboard::Done done, ui::Clipboard::Kept kept);
  ClipboardMailbox* mailbox_ = nullptr;  // hears done(), which frees the next copy
  ui::Clipboard::Done done_;
  ui::Clipboard::Kept kept_;
  std::optional<ui::CopyResult> result_;
  bool read_ = false;  // noted, or told once Copied
};

class ClipboardMailbox final : public ui::Clipboard {
 public:
  // The serial of our latest input, on a platform whose selection is set
  // with one (Wayland); empty before any, and on a platform that has none.
  using InputSerial = std::optional<std::uint32_t>;

  // A copy as setContent() left it.
  struct Copy {
    secret::String text;
    ui::Sensitivity sensitivity = ui::Sensitivity::Plain;
    InputSerial serial;  // when setContent() was called
    CopyReports reports;
  };

  // One platform's protocol, serving the mailbox.
  class Server {
   public:
    virtual ~Server() = default;
    // The serving thread's whole work: serves the selection, the copies
    // (takeCopy) and the withdrawals (serveWithdrawal), sleeping in wait(),
    // until wait() says Stopped; then ends as the platform does.
    virtual void serve(ClipboardMailbox& mailbox) = 0;
  };

  // Starts the serving thread on `server`, which the mailbox owns from here
  // on. withdrawSecret() waits for it at most `withdrawBound`;
  // `latestSerial` (empty for none) is asked on the thread that calls
  // setContent(), withdrawSecret() or the destructor. The
  // mailbox, or why there is none (no pipe, stop signal or thread), with
  // the server destroyed.
  [[nodiscard]] static std::expected<std::unique_ptr<ClipboardMailbox>, std::string> open(
      std::unique_ptr<Server> server, std::chrono::milliseconds withdrawBound,
      std::function<InputSerial()> latestSerial = {});

  ClipboardMailbox(const ClipboardMailbox&) = delete;
  ClipboardMailbox& operator=(const ClipboardMailbox&) = delete;
  // Wipes a copy not yet taken, stops and joins the serving thread (the
  // server ends meanwhile), then destroys the server.
  ~ClipboardMailbox() override;

  // Copies `text` into the secret pool, with the latest serial, for the
  // server, and returns at once. `kept` is kept for a secret only.
  void setContent(std::string_view text, ui::Sensitivity sensitivity, Done done,
                  Kept kept) override;
  // Asks the server to withdraw, with the latest serial, and returns once
  // it has, or after withdrawBound.
  void withdrawSecret() override;

  // The serving thread's. The latest copy, if one waits and the one taken
  // before has heard done().
  [[nodiscard]] std::optional<Copy> takeCopy();
  // Runs `withdraw` with withdrawSecret()'s serial when it waits, then lets
  // it return.
  void serveWithdrawal(const std::function<void(InputSerial)>& withdraw);
  // Sleeps as process::waitOrStop() does, on `watched` and on whatever
  // setContent() and withdrawSecret() leave.
  [[nodiscard]] process::Woken wait(std::vector<pollfd>& watched, std::chrono::milliseconds bound);
  // The same sleep through `sleep`, which waits on the descriptors it is
  // given and on the stop signal as waitOrStop() does (a platform whose
  // display is read its own way: wayland_read.h).
  using Sleep = std::function<process::Woken(std::span<pollfd>, const process::StopSignal&)>;
  [[nodiscard]] process::Woken wait(std::vector<pollfd>& watched, const Sleep& sleep);
  // The latest serial as the destructor found it; for the server's end.
  [[nodiscard]] InputSerial endSerial();

 private:
  friend class CopyReports;
  ClipboardMailbox(std::unique_ptr<Server> server, std::chrono::milliseconds withdrawBound,
                   std::function<InputSerial()> latestSerial, int wakeRead, int wakeWrite,
                   process::StopSignal stop);
  [[nodiscard]] InputSerial latestSerial() const;
  void wake() const;
  void drainWake() const;

  std::unique_ptr<Server> server_;
  const std::chrono::milliseconds withdrawBound_;
  const std::function<InputSerial()> latestSerial_;
  const int wakeRead_;
  const int wakeWrite_;
  const process::StopSignal stop_;
  std::thread thread_;

  // Under `mutex_`.
  std::mutex mutex_;
  std::optional<Copy> pending_;
  std::optional<InputSerial> withdrawalAsked_;
  bool withdrawn_ = false;
  InputSerial endSerial_;
  std::condition_variable withdrawnHeard_;

  // The serving thread's own: a copy taken has not yet heard done().
  bool awaitingDone_ = false;
};

}  // namespace desktop
