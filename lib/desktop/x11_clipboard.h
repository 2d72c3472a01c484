// The CLIPBOARD selection of the X display, owned by the program itself on
// an X connection of its own.
//
// It serves TARGETS, TIMESTAMP, MULTIPLE, UTF8_STRING, STRING and TEXT, and
// for a secret also x-kde-passwordManagerHint with the value "secret", the
// mark that clipboard managers and history tools honour by keeping no copy.
// Requests it cannot serve are refused (property None); no request is ever
// served from anything but the one text it holds.
//
// The text is held in memory that is wiped when it goes: as soon as another
// client takes the selection, when a new text replaces it, and at the end.
// When the clipboard is destroyed, a plain text it still owns is handed to a
// running clipboard manager (the CLIPBOARD_MANAGER / SAVE_TARGETS
// convention, waited for at most handoverTimeout) so that it survives the
// program; a secret is never handed over and goes with the process.
//
// Threads: open(), setContent() and the destructor belong to one thread (the
// main thread). Requests from other clients are answered on a thread of the
// clipboard's own, which sleeps in poll() on its connection and a wake pipe
// while nothing happens; after open() that thread alone uses the connection.
//
// The connection is XCB's rather than Xlib's: Xlib reports protocol errors
// to one process-wide handler, which GLFW resets to the default (print and
// exit) around its own calls, so a peer that destroyed its window before we
// answered could end the program. XCB keeps errors on the connection that
// caused them, as values. This file and x11_clipboard.cpp are the only
// parts of the program that speak X.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "window.h"

namespace ui {

class X11Clipboard : public Clipboard {
 public:
  // The longest the destructor waits for a clipboard manager to take a
  // plain text.
  static constexpr std::chrono::milliseconds handoverTimeout{2000};

  // Connects to the display the process was started on (DISPLAY) and starts
  // the serving thread. Empty when there is no X display or the thread
  // cannot start; writes nothing.
  [[nodiscard]] static std::unique_ptr<X11Clipboard> open();

  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;
  // Hands a plain text over (see above), wipes what it holds, stops and
  // joins the thread and closes the connection.
  ~X11Clipboard() override;

  // Takes the CLIPBOARD selection with a copy of `text` in place of
  // whatever it held. Returns once the X server has confirmed the new owner
  // (or refused it: then the clipboard holds nothing), so a client that asks
  // afterwards gets exactly `text`.
  void setContent(std::string_view text, Sensitivity sensitivity) override;

 private:
  struct Server;
  explicit X11Clipboard(std::unique_ptr<Server> server);
  std::unique_ptr<Server> server_;
};

}  // namespace ui
