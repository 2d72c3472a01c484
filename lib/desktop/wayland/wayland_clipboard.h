// The Wayland clipboard, owned by the program itself: a wl_data_source per
// copy, set as the seat's selection through a wl_data_device, on the
// connection the window speaks (a selection is set with the serial of an
// input event this very client received), with an event queue and a
// serving thread of its own, so that a slow or hostile reader never holds
// the window's thread and the window's thread never waits for the
// clipboard. Which type is answered with what is wayland_transfer.h's.
//
// A copy: setContent() copies the text into the secret pool, takes the
// serial of our latest input (the press of the button that copied, or a
// recent one of ours where the press brought none, such as an assistive
// technology's action) and leaves both in a mailbox for the thread. The
// thread makes a source offering the text's types (for a secret also
// x-kde-passwordManagerHint, whose content is "secret"), sets it as the
// selection with that serial and makes a round trip (wl_display_sync) on
// its queue. `done` hears Copied when the answer came within replyTimeout,
// the source was not cancelled meanwhile, and, where our surface has the
// keyboard focus, the compositor announced our offer as the new selection
// (copyResult() in wayland_transfer.h says why); Failed otherwise, also at
// once when no serial of ours exists, and then nothing of ours is on the
// clipboard: the earlier copy's source is gone too. Where that gives up a
// secret the compositor may hold (a Failed copy that was not cancelled, or
// the secret before it), the empty claim of the end (below) takes its
// place at once, so that a cache which copied it has nothing to put back.
//
// Reading: each wl_data_source.send is written by a SendWriter
// (wayland_transfer.h): non-blocking, each send at most
// SendWriter::sendLimit, at most SendWriter::maxInFlight at once and
// sendsPerInterval begun per 100 ms, the surplus closed with nothing
// written; a type we do not offer is closed unwritten. So a flood of
// requests costs bounded work and memory, and the thread keeps serving.
// Who reads a secret while our surface has the keyboard focus is another
// program (a paste by the user comes from the focused program, which is
// us, and we never paste): that is told to the copy's `kept`, after its
// `done` heard Copied, with an empty name (Wayland does not say who asks),
// once per copy.
//
// Wiped: the text is held in the secret pool, and wiped, with every send
// of it ended first, when the compositor cancels the source (another
// program took the selection), when a new copy replaces it, and at the
// end; a copy still in the mailbox when the next comes, or at the end, is
// wiped and never reports.
//
// The end (destructor): with a secret still ours, the thread first sets a
// selection that offers nothing (a source with no type at all), so that a
// compositor which copies each new selection and restores its copy when
// the owner goes (mutter 43 copies any text/plain*, whatever the secret
// mark says; weston the first type offered) drops the secret it copied and
// keeps nothing; it waits for the
// round trip at most emptyClaimWait, then lets go (destroys the sources).
// A compositor that takes a selection only from the focused client (mutter)
// would refuse it once the window has gone: the window asks for it first,
// through farewell().
// A plain text simply goes with the program: Wayland has no standard
// hand-over to a clipboard manager, and a compositor's own cache keeps a
// plain text by itself. A copy under way at the end reports Failed from
// within the destructor, on the serving thread, and its source goes (for a
// secret, after the empty claim).
//
// Threads: open(), setContent() and the destructor belong to the thread
// that dispatches the display's default queue (the main thread), as does
// ClipboardSeat::latestSerial. The serving thread, started with every
// signal blocked, alone dispatches the clipboard's queue; it sleeps in
// readQueue() (wayland_read.h, which shares the connection's reading with
// the window's thread) on the display's descriptor, a wake pipe, the
// sends' descriptors and the stop signal, never longer than idleBound.
// `done` and `kept` are called on the serving thread, never after the
// destructor returns;
// whoever is told must drop what comes late (ui::Window does). The main
// thread waits for the thread only in the destructor and, bounded, in
// farewell().
//
// Every wait is bounded: the answer to a copy's round trip replyTimeout,
// each send sendLimit, the empty claim emptyClaimWait, a flush that finds
// the socket full replyTimeout. A compositor that stops reading leaves
// copies Failed, never a thread stuck. (libwayland reads for every thread
// that prepared a read at once: the thread's read may wait for the
// window's thread, which only prepares one inside its own bounded wait on
// the same descriptor, and so reads as soon as the thread can.)
//
// Only lib/desktop/wayland includes libwayland's headers; this is the only
// code that speaks wl_data_device.
#pragma once

#include <wayland-client.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ui/window.h"

namespace desktop::wayland {

// What the clipboard needs of the window's connection.
struct ClipboardSeat {
  // Keeps the display and the globals below alive as long as the clipboard
  // holds it (the platform's connection): the clipboard may outlive the
  // window and the platform (platform.h).
  std::shared_ptr<const void> keepAlive;
  wl_display* display = nullptr;
  wl_seat* seat = nullptr;
  wl_data_device_manager* dataDeviceManager = nullptr;
  // The serial of the latest key, button or enter event of our surface;
  // empty before any. Called on the main thread only (setContent, the
  // destructor).
  std::function<std::optional<std::uint32_t>()> latestSerial;
  // Whether our surface has the keyboard focus: set by the window's
  // thread, read by the serving thread. Shared, since the clipboard may
  // outlive the window; false once the window has gone.
  std::shared_ptr<const std::atomic<bool>> focused;
};

// The clipboard's own event queue and its data device on the seat, made
// before the window's surface is first committed and taken over by
// WaylandClipboard::open(): mutter 43 announces new selections to a
// client only on the data devices it had when its surface got the keyboard
// focus, so a device made once the window has the focus never hears that
// a copy of ours became the selection, and every copy would count as
// Failed. Events for the device wait on its queue, undispatched, until the
// clipboard's thread serves it. Main thread.
class ClipboardDevice {
 public:
  // The queue, its proxies and the device on `seat`, or why there are
  // none (nothing left made).
  [[nodiscard]] static std::expected<ClipboardDevice, std::string> make(
      wl_display* display, wl_seat* seat, wl_data_device_manager* manager);
  ClipboardDevice(ClipboardDevice&& other) noexcept;
  // Takes `other`'s; what this held goes with `other`.
  ClipboardDevice& operator=(ClipboardDevice&& other) noexcept;
  ClipboardDevice(const ClipboardDevice&) = delete;
  ClipboardDevice& operator=(const ClipboardDevice&) = delete;
  // Destroys what open() has not taken.
  ~ClipboardDevice();

 private:
  friend class WaylandClipboard;
  ClipboardDevice() = default;
  wl_event_queue* queue_ = nullptr;
  wl_display* displayOnQueue_ = nullptr;
  wl_data_device_manager* managerOnQueue_ = nullptr;
  wl_data_device* device_ = nullptr;
};

class WaylandClipboard : public ui::Clipboard {
 public:
  // The longest a copy's round trip, or a flush into a full socket, is
  // waited for.
  static constexpr std::chrono::milliseconds replyTimeout{1000};
  // The longest the empty claim that follows a secret at the end waits for
  // the compositor's answer.
  static constexpr std::chrono::milliseconds emptyClaimWait{300};
  // Sends begun per 100 ms; the rest are closed unwritten.
  static constexpr std::size_t sendsPerInterval = 32;
  // The longest the serving thread sleeps with nothing to do: a lost
  // wake-up costs at most this.
  static constexpr std::chrono::seconds idleBound{60};

  // Takes `device` (made on `seat`'s display) and starts the serving
  // thread. The clipboard, or why there is none: no pipe, stop signal or
  // thread to serve with. Main thread.
  [[nodiscard]] static std::expected<std::unique_ptr<WaylandClipboard>, std::string> open(
      ClipboardSeat seat, ClipboardDevice device);

  WaylandClipboard(const WaylandClipboard&) = delete;
  WaylandClipboard& operator=(const WaylandClipboard&) = delete;
  // Leaves nothing of a secret (see above), wipes what it holds, stops and
  // joins the thread, destroys the clipboard's objects and queue, and lets
  // go of the seat's keepAlive. Main thread.
  ~WaylandClipboard() override;

  // Copies `text` into the secret pool and returns at once; see the top of
  // this file for what follows. Main thread.
  void setContent(std::string_view text, ui::Sensitivity sensitivity, Done done,
                  Kept kept) override;

  // What the window calls before its surface goes, on the main thread:
  // with a secret still ours, the empty claim of the end is made at once,
  // while our surface still has the keyboard focus (mutter takes a
  // selection only from the focused client, and the window goes before
  // the clipboard), and waited for at most emptyClaimWait; a copy of the
  // secret still waiting reports Failed. Returns at
  // once without a secret, and once the clipboard is gone does nothing.
  [[nodiscard]] std::function<void()> farewell() const;

 private:
  struct Server;
  explicit WaylandClipboard(std::shared_ptr<Server> server);
  // Shared only with the farewell's weak handle.
  std::shared_ptr<Server> server_;
};

}  // namespace desktop::wayland
