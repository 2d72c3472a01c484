// The CLIPBOARD selection of the X display, owned by the program itself on
// an X connection of its own.
//
// What it serves and to whom is x11_selection.h's; this is the thread
// and the XCB connection that carry it out. A text it holds is wiped as
// soon as another client takes the selection, when a new text replaces it,
// and at the end. When the clipboard is destroyed, a plain text it still
// owns is handed to a running clipboard manager (the CLIPBOARD_MANAGER /
// SAVE_TARGETS convention, waited for at most handoverTimeout) so that it
// survives the program; a secret is never handed over and goes with the
// process.
//
// A secret never outlives the program on the clipboard: at farewell() (the
// window calls it before it goes) or at the latest when the clipboard is
// destroyed, with a secret still ours, it first takes the selection anew
// with no text (SelectionOwner::takeEmpty), and on XWayland waits (at most
// bridgeWait) until the compositor's bridge has asked what it offers; then
// it gives the selection up in so many words (owner None), so that a
// compositor which copies each new selection, and restores its copy when
// its owner goes, holds nothing of it. A compositor may treat a selection
// that changes after our window has gone as a stray one (mutter's bridge
// then brings the secret back), hence the farewell while the window is
// still there. The same empty claim follows the secret when another client
// destroys our window.
//
// A read of a secret while our window has the input focus (which a paste by
// the user cannot be: it comes from the focused program) is told to the
// copy's `kept`, once per copy, and with no name: the server never says
// which client sent a request (X-Resource tells who made a window, not who
// asked). The requestor window is the asker's to choose, any client's, and
// any client may read the property there, so the window's maker is no
// witness; named, it would take the blame for whoever asked. Whose the focus
// is, the server says when asked after each request that was given the text
// (one that got none costs nothing); not our window's own events, which its
// thread may not have seen yet. At most focusQuestionsPerInterval questions
// each 100 ms: a read beyond them is told without one, and so is a read the
// server does not answer about in time.
//
// Every wait for an answer of the server is bounded (replyTimeout each);
// libxcb's own handshake in open() and its writes are not, and a server
// that stops reading would hold them. Events another
// client sent through SendEvent are never acted on, but for the manager's
// answer to the hand-over, which comes no other way and only ends the wait
// for it. The served events come
// in batches of at most eventBatch between two looks at the commands, and
// the key text written for a paste is sent so that no copy stays in
// libxcb's buffers. When another client destroys our window, a new one
// takes its place, so the next copy works: on its DestroyNotify, which is
// never dropped however many requests come with it, or else on the error
// the next request naming it gets.
//
// A flood of requests: at most SelectionOwner::answersPerInterval are
// answered each 100 ms, the rest dropped, and none costs a round trip but
// a MULTIPLE's and a secret's read (above); so the thread reads no faster
// than it handles, what waits for it stays in the server, and its memory
// does not grow with the flood.
// Every bound above holds on every pass, however many events keep coming:
// the hand-over ends within handoverTimeout whatever arrives meanwhile.
//
// Threads: open(), setContent() and the destructor belong to one thread (the
// main thread). Requests from other clients are answered, and copies
// carried out, on a thread of the clipboard's own, started with every
// signal blocked, which sleeps in process::waitOrStop() on its connection
// and a wake pipe while nothing happens; after open() that thread alone
// uses the connection. setContent() only leaves the text in a mailbox for
// that thread and returns; the thread calls the copy's `done` when the
// server has answered. The main thread waits for the thread only in the
// destructor, and never under a lock the thread holds while it waits for
// the server.
//
// Copies one after another: a copy whose text the thread has not yet taken
// when the next one comes is replaced by it, wiped, and never reports; one
// the thread has taken reports, and reports before the next. At the
// destructor a copy not yet taken is wiped and never reports; one under way
// ends and reports from within the destructor, on the serving thread (so
// whoever is told must outlive the clipboard or drop what comes late, as
// ui::Window does). Either way the thread wipes the text.
//
// The connection is XCB's rather than Xlib's: Xlib reports protocol errors
// to one process-wide handler, which GLFW resets to the default (print and
// exit) around its own calls, so a peer that destroyed its window before we
// answered could end the program. XCB keeps errors on the connection that
// caused them, as values. Only the X11 platform's folder (lib/desktop/x11)
// speaks X; this is its only code that speaks the selection protocol.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ui/window.h"

namespace desktop::x11 {

class X11Clipboard : public ui::Clipboard {
 public:
  // The longest the destructor waits for a clipboard manager to take a
  // plain text.
  static constexpr std::chrono::milliseconds handoverTimeout{2000};
  // The longest any one answer of the server is waited for: a server that
  // takes longer cannot draw the window either, and a busy machine's Xvfb
  // may take a good part of it.
  static constexpr std::chrono::milliseconds replyTimeout{1000};
  // Events handled between two looks at the commands.
  static constexpr std::size_t eventBatch = 256;
  // The longest the empty claim that follows a secret at the end waits for
  // the compositor's bridge.
  static constexpr std::chrono::milliseconds bridgeWait{300};
  // The longest farewell() waits for the serving thread: its questions to
  // the server and the bridge's.
  static constexpr std::chrono::milliseconds farewellBound = bridgeWait + 4 * replyTimeout;
  // Questions of whose the focus is after reads of a secret, each 100 ms:
  // each is a round trip, and a flood of readers must not slow the serving
  // thread. No user pastes as often.
  static constexpr std::size_t focusQuestionsPerInterval = 8;

  // Connects to the display the process was started on (DISPLAY) and starts
  // the serving thread. Returns the clipboard; or, with nothing left open,
  // the reason: no X display to connect to, a server that does not answer
  // the set-up (its atoms, our window), or no pipe, stop signal or thread
  // to serve with. Writes nothing.
  // `focusWindow` is the program's window: a secret read while the server
  // gives it the input focus is reported (see above).
  [[nodiscard]] static std::expected<std::unique_ptr<X11Clipboard>, std::string> open(
      std::uint32_t focusWindow);

  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;
  // Hands a plain text over (see above), wipes what it holds, stops and
  // joins the thread and closes the connection.
  ~X11Clipboard() override;

  // Copies `text` into the secret pool and returns at once; the serving
  // thread then takes the CLIPBOARD selection with it in place of whatever
  // it held. `done` hears Copied once the X server has confirmed the new
  // owner, so a client that asks afterwards gets exactly `text`; Failed when
  // it refused or did not answer in time (each answer within replyTimeout,
  // two of them: the server's time, then who owns the selection), and then
  // the clipboard holds nothing of ours.
  void setContent(std::string_view text, ui::Sensitivity sensitivity, Done done,
                  Kept kept) override;

  // A secret still ours leaves the clipboard now, as at the end (see
  // above); returns once the server has handled that, or after
  // farewellBound. A plain text stays, to be handed over at the end; later
  // copies work as before.
  void farewell();
  // farewell() for whoever may outlive the clipboard (the window that made
  // it): a call after the clipboard has gone does nothing. Main thread.
  [[nodiscard]] std::function<void()> farewellLater();

 private:
  struct Server;
  explicit X11Clipboard(std::unique_ptr<Server> server);
  std::unique_ptr<Server> server_;
  std::shared_ptr<X11Clipboard*> self_;
};

}  // namespace desktop::x11
