// The SelectionConnection (x11_selection.h) over XCB: what the owner of
// the selection asks of the X server, on the clipboard's own connection.
// Apart from x11_selection so that the selection logic is still tested
// without X; this is the only code that sends the selection's requests.
//
// Every wait for an answer of the server is bounded (replyTimeout each);
// libxcb's own writes are not, and a server that stops reading would hold
// them. Events another client sent through SendEvent (forged()) are never
// acted on while serverTime() waits. The key text written for a paste is
// sent so that no copy stays in libxcb's buffers. One thread uses it (the
// clipboard's serving thread).
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "desktop/x11/x11_selection.h"
#include "desktop/x11/x11_wait.h"

namespace desktop::x11 {

using Event = std::unique_ptr<xcb_generic_event_t, decltype(&std::free)>;

// An event another client sent with SendEvent, not the server.
[[nodiscard]] inline bool forged(const xcb_generic_event_t& event) {
  return (event.response_type & 0x80) != 0;
}

class XcbConnection final : public SelectionConnection {
 public:
  // The longest any one answer of the server is waited for: a server that
  // takes longer cannot draw the window either, and a busy machine's Xvfb
  // may take a good part of it.
  static constexpr std::chrono::milliseconds replyTimeout{1000};
  // Events that wait while serverTime() waits for the time; more are
  // dropped (a requestor then hears nothing and gives up by itself; a lost
  // report keeps a written property remembered longer, never forgets one).
  // What concerns our own window or the selection is kept, however much
  // else comes.
  static constexpr std::size_t deferredLimit = 256;

  // `connection` stays the caller's, who disconnects it after this is gone.
  // `atomPair` and `timeProbe` are the atoms ATOM_PAIR and the property of
  // our own window whose change tells the server's time.
  XcbConnection(xcb_connection_t* connection, xcb_window_t root, XAtom atomPair, XAtom timeProbe)
      : connection_(connection), root_(root), atomPair_(atomPair), timeProbe_(timeProbe),
        fd_(xcb_get_file_descriptor(connection)) {}

  [[nodiscard]] xcb_connection_t* raw() const { return connection_; }
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] bool broken() const { return xcb_connection_has_error(connection_) != 0; }
  [[nodiscard]] xcb_window_t window() const { return window_; }

  // An unmapped input-only window of ours, in place of any earlier one: it
  // owns the selection, receives the property changes that tell the
  // server's time, and reports its own destruction. noWindow when the
  // server did not confirm it in time.
  XWindow createWindow();

  // The next event: one that waited during serverTime() first, then what
  // the connection has already received. Null when there is none.
  Event nextEvent();
  [[nodiscard]] bool eventsWaiting() const { return !deferred_.empty(); }

  bool flush() { return xcb_flush(connection_) > 0; }
  // Returns once the server has handled every request sent before, or
  // after replyTimeout.
  void sync();
  // Whether a deletion was sent since the last sync().
  [[nodiscard]] bool deletionsUnconfirmed() const { return deletionsUnconfirmed_; }
  // Whether `window` exists now; false also when the server did not
  // answer in time. A round trip: only for windows of our own.
  bool windowExists(XWindow window);

  std::optional<XTime> serverTime() override;
  void setOwner(XWindow owner, XAtom selection, XTime time) override;
  std::optional<XWindow> ownerOf(XAtom selection) override;
  Sequence putProperty(XWindow window, XAtom property, XAtom type, std::uint8_t format,
                       std::span<const std::byte> data) override;
  void deleteProperty(XWindow window, XAtom property) override;
  void watch(XWindow window, bool on) override;
  std::optional<std::vector<XAtom>> atomPairs(XWindow window, XAtom property,
                                              std::size_t maxPairs) override;
  void notify(const SelectionRequest& request, XAtom property) override;

  // The reply to request `sequence`, waited for at most replyTimeout; null
  // when it is an error or did not come in time (x11_wait.h).
  template <typename Reply>
  ReplyPtr<Reply> waitReply(unsigned int sequence) {
    return waitForReply<Reply>(connection_, sequence, replyTimeout);
  }

 private:
  // Sends a NoOperation of at least `length` bytes of zeros, then flushes.
  void scrubOutputBuffer(std::size_t length);

  xcb_connection_t* const connection_;
  const xcb_window_t root_;
  const XAtom atomPair_;
  const XAtom timeProbe_;
  const int fd_;
  xcb_window_t window_ = noWindow;
  // Events read while we waited for the server's time, each with whether
  // it may be dropped, and how many of them may.
  std::deque<std::pair<Event, bool>> deferred_;
  std::size_t droppableDeferred_ = 0;
  bool deletionsUnconfirmed_ = false;
};

}  // namespace desktop::x11
