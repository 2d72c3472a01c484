// The Wayland clipboard: a ClipboardMailbox (clipboard_mailbox.h) served
// through a wl_data_device on the window's own connection (a selection is
// set with the serial of an input event this very client received), on an
// event queue of its own, so a slow or hostile reader never holds the
// window's thread. Which type gets what, and a copy's verdict, are
// wayland_transfer.h's.
//
//  [X] One wl_data_source per copy, set with our latest input's serial,
//      offering also the copy's own token type, which carries nothing
//      (CopyToken); Copied as copyResult() judges the round trip (within
//      replyTimeout): where we have the focus, only when the announced
//      selection lists the token; Failed at once without a serial; a
//      failed copy leaves nothing of ours, the earlier source gone too
//  [X] Secret mark; a read of a secret while our surface has the focus
//      told to `kept`, with no name (Wayland does not say who asks)
//  [X] Withdrawal (also after a secret's copy that failed though the
//      compositor may hold it): a selection offering no type, waited for
//      at most emptyClaimWait, so a cache that copied the secret (mutter 43
//      copies any text/plain*, whatever the mark) has nothing to put back
//  [X] Reads bounded by SendWriter, sendsPerInterval begun per 100 ms; the
//      text wiped, every send of it ended first, when the compositor
//      cancels its source
//  [ ] Hand-over to a clipboard manager: Wayland has none, and a
//      compositor's own cache keeps a plain text
//  [ ] Primary selection, drag and drop, reading the clipboard
//
// The serving thread alone dispatches the clipboard's queue, sleeping in
// readQueue() (wayland_read.h, which shares the connection's reading with
// the window's thread as libwayland has it). A flush into a full socket
// waits at most replyTimeout.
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
  // empty before any. The mailbox's latestSerial: from any thread.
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

class WaylandClipboard {
 public:
  static constexpr std::chrono::milliseconds replyTimeout{1000};
  static constexpr std::chrono::milliseconds emptyClaimWait{300};
  // The serving thread never blocks, so it takes a withdrawal at once, and
  // then waits no longer than the empty claim does.
  static constexpr std::chrono::milliseconds withdrawBound = emptyClaimWait;
  static constexpr std::size_t sendsPerInterval = 32;
  // A lost wake-up costs at most this.
  static constexpr std::chrono::seconds idleBound{60};

  // Takes `device` (made on `seat`'s display) and starts serving. The
  // clipboard, which holds the seat's keepAlive until it is destroyed; or
  // why there is none: a lost display, or no mailbox. Main thread.
  [[nodiscard]] static std::expected<std::unique_ptr<ui::Clipboard>, std::string> open(
      ClipboardSeat seat, ClipboardDevice device);

  WaylandClipboard() = delete;

 private:
  struct Server;
};

}  // namespace desktop::wayland
