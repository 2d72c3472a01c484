#include "desktop/x11/x11_selection_xcb.h"

#include <sys/uio.h>
#include <xcb/xcbext.h>

#include <array>
#include <cstring>

namespace desktop::x11 {
namespace {

// The X protocol's NoOperation request, which may carry any payload.
constexpr std::uint8_t noOperationOpcode = 127;

}  // namespace

XWindow XcbConnection::createWindow() {
  const xcb_window_t window = xcb_generate_id(connection_);
  const std::uint32_t eventMask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_create_window(connection_, 0, window, root_, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &eventMask);
  window_ = windowExists(window) ? window : noWindow;
  return window_;
}

Event XcbConnection::nextEvent() {
  if (!deferred_.empty()) {
    auto [event, droppable] = std::move(deferred_.front());
    deferred_.pop_front();
    if (droppable) --droppableDeferred_;
    return std::move(event);
  }
  return Event(xcb_poll_for_event(connection_), &std::free);
}

void XcbConnection::sync() {
  [[maybe_unused]] const auto reply =
      waitReply<xcb_get_input_focus_reply_t>(xcb_get_input_focus(connection_).sequence);
  deletionsUnconfirmed_ = false;
}

bool XcbConnection::windowExists(XWindow window) {
  return waitReply<xcb_get_window_attributes_reply_t>(
             xcb_get_window_attributes(connection_, window).sequence) != nullptr;
}

std::optional<XTime> XcbConnection::serverTime() {
  if (window_ == noWindow) return std::nullopt;
  xcb_change_property(connection_, XCB_PROP_MODE_APPEND, window_, timeProbe_,
                      XCB_ATOM_INTEGER, 8, 0, nullptr);
  if (!flush()) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + replyTimeout;
  for (;;) {
    Event event(xcb_poll_for_event(connection_), &std::free);
    if (!event) {
      if (broken()) return std::nullopt;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !waitReadable(connection_, left)) return std::nullopt;
      continue;
    }
    // Never acted on, whatever comes.
    if (forged(*event)) continue;
    const std::uint8_t type = event->response_type & 0x7f;
    bool droppable = type == XCB_SELECTION_REQUEST;
    if (type == XCB_PROPERTY_NOTIFY) {
      const auto& notify = reinterpret_cast<const xcb_property_notify_event_t&>(*event);
      if (notify.window == window_) {
        if (notify.atom == timeProbe_) return notify.time;
        continue;  // nothing reads our own window's other properties
      }
      droppable = true;
    }
    if (type == XCB_DESTROY_NOTIFY) {
      droppable = reinterpret_cast<const xcb_destroy_notify_event_t&>(*event).window != window_;
    }
    // The probe's own error: our window is gone. The error, kept, tells
    // the thread to replace it, even if its DestroyNotify never came.
    if (type == 0 && reinterpret_cast<const xcb_generic_error_t&>(*event).resource_id == window_) {
      deferred_.emplace_back(std::move(event), false);
      return std::nullopt;
    }
    if (droppable && droppableDeferred_ == deferredLimit) continue;
    if (droppable) ++droppableDeferred_;
    deferred_.emplace_back(std::move(event), droppable);
  }
}

void XcbConnection::setOwner(XWindow owner, XAtom selection, XTime time) {
  xcb_set_selection_owner(connection_, owner, selection, time);
}

std::optional<XWindow> XcbConnection::ownerOf(XAtom selection) {
  const auto reply = waitReply<xcb_get_selection_owner_reply_t>(
      xcb_get_selection_owner(connection_, selection).sequence);
  if (!reply) return std::nullopt;
  return reply->owner;
}

Sequence XcbConnection::putProperty(XWindow window, XAtom property, XAtom type,
                                    std::uint8_t format, std::span<const std::byte> data) {
  // libxcb copies a request that fits into its output buffer and leaves
  // the bytes there after sending them. With the buffer empty first, the
  // request starts at its beginning, and a NoOperation as long, sent
  // straight after, writes zeros over all of it.
  if (!flush()) return 0;  // broken: nothing is sent any more
  const Sequence sequence =
      xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, property, type, format,
                          static_cast<std::uint32_t>(data.size() / (format / 8)), data.data())
          .sequence;
  if (flush()) scrubOutputBuffer(sizeof(xcb_change_property_request_t) + data.size());
  return sequence;
}

void XcbConnection::deleteProperty(XWindow window, XAtom property) {
  xcb_delete_property(connection_, window, property);
  deletionsUnconfirmed_ = true;
}

void XcbConnection::watch(XWindow window, bool on) {
  const std::uint32_t eventMask =
      on ? XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY : 0;
  xcb_change_window_attributes(connection_, window, XCB_CW_EVENT_MASK, &eventMask);
}

std::optional<std::vector<XAtom>> XcbConnection::atomPairs(XWindow window, XAtom property,
                                                            std::size_t maxPairs) {
  const auto reply = waitReply<xcb_get_property_reply_t>(
      xcb_get_property(connection_, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0,
                       static_cast<std::uint32_t>(2 * maxPairs))
          .sequence);
  if (!reply || reply->format != 32 || reply->bytes_after != 0 ||
      (reply->type != atomPair_ && reply->type != XCB_ATOM_ATOM)) {
    return std::nullopt;
  }
  const auto count = static_cast<std::size_t>(xcb_get_property_value_length(reply.get())) / 4;
  const auto* values = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
  return std::vector<XAtom>(values, values + count);
}

void XcbConnection::notify(const SelectionRequest& request, XAtom property) {
  // The protocol sends events as 32 bytes, more than the notify's struct.
  xcb_selection_notify_event_t notify{};
  notify.response_type = XCB_SELECTION_NOTIFY;
  notify.time = request.time;
  notify.requestor = request.requestor;
  notify.selection = request.selection;
  notify.target = request.target;
  notify.property = property;
  std::array<char, 32> bytes{};
  static_assert(sizeof notify <= bytes.size());
  std::memcpy(bytes.data(), &notify, sizeof notify);
  xcb_send_event(connection_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, bytes.data());
}

// Four bytes more than asked, for the one-word sync libxcb may put before
// a request.
void XcbConnection::scrubOutputBuffer(std::size_t length) {
  std::array<std::uint8_t, 4> header = {noOperationOpcode, 0, 0, 0};
  const std::size_t payload = ((length + 4 + 3) / 4) * 4;
  std::vector<std::uint8_t> zeros(payload, 0);
  // xcb_send_request uses the two entries before the ones it is given.
  std::array<iovec, 4> parts{};
  parts[2] = {header.data(), header.size()};
  parts[3] = {zeros.data(), zeros.size()};
  xcb_protocol_request_t request{};
  request.count = 2;
  request.ext = nullptr;
  request.opcode = noOperationOpcode;
  request.isvoid = 1;
  xcb_send_request(connection_, 0, parts.data() + 2, &request);
  flush();
}

}  // namespace desktop::x11
