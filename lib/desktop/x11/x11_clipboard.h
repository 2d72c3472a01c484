// The X11 clipboard: a ClipboardMailbox (clipboard_mailbox.h) served on an
// XCB connection of its own (x11_selection_xcb.h), with the selection logic
// of x11_selection.h.
//
//  [X] CLIPBOARD, owned by an input-only window of ours, made anew when
//      another client destroys it, so the next copy works
//  [X] Secret mark; a read of a secret while our window has the focus told
//      (with no name: see below)
//  [X] Hand-over of a plain text to a clipboard manager at the end
//      (SAVE_TARGETS), within handoverTimeout
//  [X] Withdrawal: the empty claim, answered to XWayland's bridge within
//      bridgeWait, then the selection given up (owner None); also when
//      another client destroys our window
//  [X] Floods: eventBatch events between looks at the mailbox, every bound
//      kept on every pass however many come
//  [ ] PRIMARY, or reading a selection: we never paste
//  [ ] Xlib, whose one process-wide error handler GLFW resets to print and
//      exit; XCB keeps each error on its connection, as a value
//
// A read of a secret while our window has the input focus (a paste by the
// user comes from the focused program, so it cannot be one) is told to the
// copy's `kept`, once per copy and with no name: the server never says which
// client sent a request (X-Resource tells who made a window, not who asked),
// and the requestor window, the asker's to choose, is no witness. Whose the
// focus is the server says when asked after each request given the text;
// a read beyond focusQuestionsPerInterval questions, or one the server does
// not answer about in time, is told without asking.
//
// Events other clients sent are never acted on, but for the manager's
// answer to the hand-over, which only ends the wait for it. libxcb's
// handshake in open() and its writes are the only waits without a bound.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "desktop/x11/x11_selection_xcb.h"
#include "ui/window.h"

namespace desktop::x11 {

class X11Clipboard {
 public:
  static constexpr std::chrono::milliseconds handoverTimeout{2000};
  static constexpr std::size_t eventBatch = 256;
  static constexpr std::chrono::milliseconds bridgeWait{300};
  // The bridge, and four answers of the server (whether the selection is
  // ours, the empty claim's time and owner, the sync).
  static constexpr std::chrono::milliseconds withdrawBound =
      bridgeWait + 4 * XcbConnection::replyTimeout;
  // Questions of whose the focus is after reads of a secret, each 100 ms:
  // each is a round trip, and a flood of readers must not slow the serving
  // thread. No user pastes as often.
  static constexpr std::size_t focusQuestionsPerInterval = 8;

  // Connects to DISPLAY and starts serving; `focusWindow` is the program's
  // window. The clipboard; or, with nothing left open, why there is none:
  // no X display, a server that does not answer the set-up (its atoms, our
  // window), or no mailbox. Writes nothing.
  [[nodiscard]] static std::expected<std::unique_ptr<ui::Clipboard>, std::string> open(
      std::uint32_t focusWindow);

  X11Clipboard() = delete;

 private:
  struct Server;
};

}  // namespace desktop::x11
