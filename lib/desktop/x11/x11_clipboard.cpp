#include "desktop/x11/x11_clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "secret/secret.h"
#include "desktop/x11/x11_selection.h"
#include "desktop/x11/x11_wait.h"
#include "process/threads.h"

namespace desktop::x11 {
namespace {

// The atoms the clipboard speaks, interned once at open(), by index.
namespace atom {
enum : std::size_t {
  Clipboard,
  Targets,
  Timestamp,
  Multiple,
  AtomPair,
  Utf8String,
  TextTarget,
  PasswordManagerHint,
  ClipboardManager,
  SaveTargets,
  // Properties on our own window: a zero-length append to learn the server
  // time, and the list of targets a clipboard manager should save.
  TimeProbe,
  SaveList,
  count
};
}  // namespace atom
constexpr std::size_t atomCount = atom::count;
constexpr std::array<const char*, atomCount> atomNames = {
    "CLIPBOARD",         "TARGETS",      "TIMESTAMP",           "MULTIPLE",
    "ATOM_PAIR",         "UTF8_STRING",  "TEXT",                "x-kde-passwordManagerHint",
    "CLIPBOARD_MANAGER", "SAVE_TARGETS", "_QUILLET_TIME_PROBE", "_QUILLET_SAVE_TARGETS"};

// Requests and peers' reports that wait while we wait for the server's
// time; more are dropped (a requestor then hears nothing and gives up by
// itself; a lost report keeps a written property remembered longer, never
// forgets one). What concerns our own window or the selection is kept,
// however much else comes.
constexpr std::size_t deferredLimit = 256;
// The span over which SelectionOwner::answersPerInterval requests are
// answered at most.
constexpr std::chrono::milliseconds answerInterval{100};
// The X protocol's error code for a window that does not exist.
constexpr std::uint8_t badWindow = 3;
// The longest the serving thread sleeps with nothing to do: a lost wake-up
// costs at most this.
constexpr std::chrono::minutes idleBound{1};
// The X protocol's NoOperation request, which may carry any payload.
constexpr std::uint8_t noOperationOpcode = 127;

using Event = std::unique_ptr<xcb_generic_event_t, decltype(&std::free)>;

// An event another client sent with SendEvent, not the server.
bool forged(const xcb_generic_event_t& event) {
  return (event.response_type & 0x80) != 0;
}

// The XCB connection of the clipboard: the SelectionConnection the owner
// speaks through, each wait bounded by replyTimeout. Used by the serving
// thread alone.
class XcbConnection final : public SelectionConnection {
 public:
  XcbConnection(xcb_connection_t* connection, xcb_window_t root,
                const std::array<xcb_atom_t, atomCount>& atoms)
      : connection_(connection), root_(root), atoms_(atoms),
        fd_(xcb_get_file_descriptor(connection)) {}

  [[nodiscard]] xcb_connection_t* raw() const { return connection_; }
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] bool broken() const { return xcb_connection_has_error(connection_) != 0; }
  [[nodiscard]] xcb_window_t window() const { return window_; }

  // An unmapped input-only window of ours, in place of any earlier one: it
  // owns the selection, receives the property changes that tell the
  // server's time, and reports its own destruction. noWindow when the
  // server did not confirm it in time.
  XWindow createWindow() {
    const xcb_window_t window = xcb_generate_id(connection_);
    const std::uint32_t eventMask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_create_window(connection_, 0, window, root_, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &eventMask);
    window_ = windowExists(window) ? window : noWindow;
    return window_;
  }

  // The next event: one that waited during serverTime() first, then what
  // the connection has already received. Null when there is none.
  Event nextEvent() {
    if (!deferred_.empty()) {
      auto [event, droppable] = std::move(deferred_.front());
      deferred_.pop_front();
      if (droppable) --droppableDeferred_;
      return std::move(event);
    }
    return Event(xcb_poll_for_event(connection_), &std::free);
  }
  [[nodiscard]] bool eventsWaiting() const { return !deferred_.empty(); }

  bool flush() { return xcb_flush(connection_) > 0; }

  // Returns once the server has handled every request sent before, or
  // after replyTimeout.
  void sync() {
    [[maybe_unused]] const auto reply =
        waitReply<xcb_get_input_focus_reply_t>(xcb_get_input_focus(connection_).sequence);
    deletionsUnconfirmed_ = false;
  }

  std::optional<XTime> serverTime() override {
    if (window_ == noWindow) return std::nullopt;
    xcb_change_property(connection_, XCB_PROP_MODE_APPEND, window_, atoms_[atom::TimeProbe],
                        XCB_ATOM_INTEGER, 8, 0, nullptr);
    if (!flush()) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + X11Clipboard::replyTimeout;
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
          if (notify.atom == atoms_[atom::TimeProbe]) return notify.time;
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

  void setOwner(XWindow owner, XAtom selection, XTime time) override {
    xcb_set_selection_owner(connection_, owner, selection, time);
  }

  std::optional<XWindow> ownerOf(XAtom selection) override {
    const auto reply = waitReply<xcb_get_selection_owner_reply_t>(
        xcb_get_selection_owner(connection_, selection).sequence);
    if (!reply) return std::nullopt;
    return reply->owner;
  }

  // Whether `window` exists now; false also when the server did not
  // answer in time. A round trip: only for windows of our own.
  bool windowExists(XWindow window) {
    return waitReply<xcb_get_window_attributes_reply_t>(
               xcb_get_window_attributes(connection_, window).sequence) != nullptr;
  }

  Sequence putProperty(XWindow window, XAtom property, XAtom type, std::uint8_t format,
                     std::span<const std::byte> data) override {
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

  void deleteProperty(XWindow window, XAtom property) override {
    xcb_delete_property(connection_, window, property);
    deletionsUnconfirmed_ = true;
  }
  // Whether a deletion was sent since the last sync().
  [[nodiscard]] bool deletionsUnconfirmed() const { return deletionsUnconfirmed_; }

  void watch(XWindow window, bool on) override {
    const std::uint32_t eventMask =
        on ? XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY : 0;
    xcb_change_window_attributes(connection_, window, XCB_CW_EVENT_MASK, &eventMask);
  }

  std::optional<std::vector<XAtom>> atomPairs(XWindow window, XAtom property,
                                              std::size_t maxPairs) override {
    const auto reply = waitReply<xcb_get_property_reply_t>(
        xcb_get_property(connection_, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0,
                         static_cast<std::uint32_t>(2 * maxPairs))
            .sequence);
    if (!reply || reply->format != 32 || reply->bytes_after != 0 ||
        (reply->type != atoms_[atom::AtomPair] && reply->type != XCB_ATOM_ATOM)) {
      return std::nullopt;
    }
    const auto count = static_cast<std::size_t>(xcb_get_property_value_length(reply.get())) / 4;
    const auto* values = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
    return std::vector<XAtom>(values, values + count);
  }

  void notify(const SelectionRequest& request, XAtom property) override {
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

  // The reply to request `sequence`, waited for at most replyTimeout; null
  // when it is an error or did not come in time (x11_wait.h).
  template <typename Reply>
  ReplyPtr<Reply> waitReply(unsigned int sequence) {
    return waitForReply<Reply>(connection_, sequence, X11Clipboard::replyTimeout);
  }

 private:
  // Sends a NoOperation of at least `length` bytes of zeros, then flushes.
  // Four bytes more than asked, for the one-word sync libxcb may put before
  // a request.
  void scrubOutputBuffer(std::size_t length) {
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

  xcb_connection_t* const connection_;
  const xcb_window_t root_;
  const std::array<xcb_atom_t, atomCount> atoms_;
  const int fd_;
  xcb_window_t window_ = noWindow;
  // Events read while we waited for the server's time, each with whether
  // it may be dropped, and how many of them may.
  std::deque<std::pair<Event, bool>> deferred_;
  std::size_t droppableDeferred_ = 0;
  bool deletionsUnconfirmed_ = false;
};

SelectionAtoms selectionAtoms(const std::array<xcb_atom_t, atomCount>& atoms) {
  SelectionAtoms named;
  named.clipboard = atoms[atom::Clipboard];
  named.targets = atoms[atom::Targets];
  named.timestamp = atoms[atom::Timestamp];
  named.multiple = atoms[atom::Multiple];
  named.atomPair = atoms[atom::AtomPair];
  named.utf8String = atoms[atom::Utf8String];
  named.text = atoms[atom::TextTarget];
  named.passwordManagerHint = atoms[atom::PasswordManagerHint];
  return named;
}

// Why xcb_connect gave a connection in error, from its error code.
std::string connectionError(int error) {
  const std::string failure = "cannot connect to the X display: ";
  switch (error) {
    case XCB_CONN_ERROR:
      return failure + "the connection failed";
    case XCB_CONN_CLOSED_PARSE_ERR:
      return failure + "DISPLAY is unset or names no display";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return failure + "DISPLAY names a screen the server does not have";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      return failure + "no memory left";
    default:
      return failure + "XCB error " + std::to_string(error);
  }
}

// What the server offers that the clipboard uses: whether it is XWayland
// (a compositor's bridge copies the selection).
struct Extensions {
  bool xwayland = false;
};

}  // namespace

struct X11Clipboard::Server {
  Server(xcb_connection_t* connection, xcb_window_t root, std::vector<XWindow> roots,
         const std::array<xcb_atom_t, atomCount>& atoms, Extensions extensions,
         XWindow focusWindow, int wakeRead, int wakeWrite, process::StopSignal stop)
      : x(connection, root, atoms), atoms(atoms), extensions(extensions), focusWindow(focusWindow),
        owner(x, selectionAtoms(atoms), x.createWindow(), std::move(roots)), wakeRead(wakeRead),
        wakeWrite(wakeWrite), stop(std::move(stop)) {}
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() {
    owner.forget();
    xcb_disconnect(x.raw());
    close(wakeRead);
    close(wakeWrite);
  }

  // Main thread: tells the serving thread to look for a copy.
  void wake() const {
    const char byte = 0;
    // A full pipe already wakes the thread; nothing else can fail here.
    while (write(wakeWrite, &byte, 1) < 0 && errno == EINTR) {
    }
  }

  // The serving thread.
  void run();
  void drainWake() const;
  // Runs the copy waiting in the mailbox, if any.
  void takeCopy();
  // Lets a secret go when farewell() asks, and says so.
  void takeFarewell();
  // Handles at most eventBatch events; true when more may be waiting.
  bool serveBatch();
  void handle(const xcb_generic_event_t& event);
  // Our window is gone: another takes its place.
  void replaceWindow();
  void handOver();
  // A secret still ours at the end gives way to the empty claim, seen by
  // the compositor's bridge when there is one.
  void leaveNothing();
  // A request was given the secret's text: notes whether our window had
  // the focus.
  void noteSecretRead();
  // Tells the copy's `kept`, once, that the secret was read while our
  // window had the focus.
  void reportReaders();

  XcbConnection x;
  const std::array<xcb_atom_t, atomCount> atoms;
  const Extensions extensions;
  const XWindow focusWindow;
  SelectionOwner owner;
  const int wakeRead;
  const int wakeWrite;
  // Raised by the destructor: the thread hands over and ends.
  const process::StopSignal stop;
  // farewell()'s request, and the thread's word that it is done, under
  // `mutex`.
  bool farewellAsked = false;
  bool farewellDone = false;
  std::condition_variable farewellCv;

  // The mailbox between setContent() or the destructor and the thread,
  // guarded by `mutex`. Either side holds it only to move things in and
  // out, never while it waits for the server or calls `done`.
  std::mutex mutex;
  std::optional<secret::String> text;  // the text of the latest copy, until taken
  ui::Sensitivity sensitivity = ui::Sensitivity::Plain;
  Done done;  // whom that copy tells
  Kept kept;  // whom that copy tells of a secret's readers
  std::thread thread;

  // The thread's own.
  bool handoverPending = false;
  Kept currentKept;  // the held copy's, until it has been told
  bool readWithFocus = false;  // the held copy's secret, not yet told
  std::size_t focusQuestionsLeft = focusQuestionsPerInterval;
  std::chrono::steady_clock::time_point intervalStart{};
};

void X11Clipboard::Server::run() {
  // Only for tools that list threads; a missing name changes nothing.
  [[maybe_unused]] const int named = pthread_setname_np(pthread_self(), "clipboard");
  for (;;) {
    // A full batch leaves more waiting: then only a look at the mailbox.
    const bool more = !x.broken() && serveBatch();
    std::array<pollfd, 2> fds{{{wakeRead, POLLIN, 0}, {x.broken() ? -1 : x.fd(), POLLIN, 0}}};
    const auto bound = more ? std::chrono::milliseconds(0) : std::chrono::milliseconds(idleBound);
    // Failed: the pipe is ours and valid, so only a lack of memory; the
    // mailbox is looked at all the same.
    if (process::waitOrStop(fds, stop, bound) == process::Woken::Stopped) break;
    if (fds[0].revents != 0) drainWake();
    takeCopy();
    takeFarewell();
  }
  if (!x.broken()) {
    handOver();
    leaveNothing();
  }
  owner.forget();
  // A server that finds the connection closed while it still has requests
  // of ours unread drops them: deletions must be done before we go. Only
  // then: under a flood the answer waits behind it.
  if (x.deletionsUnconfirmed()) x.sync();
}

void X11Clipboard::Server::drainWake() const {
  std::array<char, 64> bytes{};
  for (;;) {
    const ssize_t n = read(wakeRead, bytes.data(), bytes.size());
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    return;  // empty (EAGAIN)
  }
}

void X11Clipboard::Server::takeCopy() {
  std::optional<secret::String> copy;
  ui::Sensitivity copySensitivity = ui::Sensitivity::Plain;
  Done copyDone;
  Kept copyKept;
  {
    const std::lock_guard lock(mutex);
    if (!text) return;
    copy = std::move(text);
    text.reset();
    copySensitivity = sensitivity;
    copyDone = std::move(done);
    done = nullptr;
    copyKept = std::move(kept);
    kept = nullptr;
  }
  // A DestroyNotify that came before the copy replaces our window first.
  serveBatch();
  const bool ok = !x.broken() && owner.take(*copy, copySensitivity);
  copy.reset();  // wiped by the pool
  x.flush();
  currentKept = ok && copySensitivity == ui::Sensitivity::Secret ? std::move(copyKept) : nullptr;
  readWithFocus = false;
  if (copyDone) copyDone(ok ? ui::CopyResult::Copied : ui::CopyResult::Failed);
}

void X11Clipboard::Server::takeFarewell() {
  {
    const std::lock_guard lock(mutex);
    if (!std::exchange(farewellAsked, false)) return;
  }
  if (!x.broken()) leaveNothing();
  {
    const std::lock_guard lock(mutex);
    farewellDone = true;
  }
  farewellCv.notify_all();
}

bool X11Clipboard::Server::serveBatch() {
  if (const auto now = std::chrono::steady_clock::now(); now - intervalStart >= answerInterval) {
    owner.newInterval();
    focusQuestionsLeft = focusQuestionsPerInterval;
    intervalStart = now;
  }
  for (std::size_t handled = 0; handled < eventBatch; ++handled) {
    const Event event = x.nextEvent();
    if (!event) {
      owner.endBatch();
      x.flush();
      reportReaders();
      return false;
    }
    handle(*event);
  }
  owner.endBatch();
  x.flush();
  reportReaders();
  return true;
}

void X11Clipboard::Server::noteSecretRead() {
  // Once told, a copy has nothing more to tell.
  if (!currentKept || readWithFocus) return;
  // More reads than a user pastes in the interval: told unasked.
  if (focusQuestionsLeft == 0) {
    readWithFocus = true;
    return;
  }
  --focusQuestionsLeft;
  const auto focus =
      x.waitReply<xcb_get_input_focus_reply_t>(xcb_get_input_focus(x.raw()).sequence);
  // Without an answer nothing shows the read was a paste.
  readWithFocus = !focus || focus->focus == focusWindow;
}

void X11Clipboard::Server::reportReaders() {
  // Our window had the focus, so no paste of the user's asked (it comes
  // from the focused program): whoever read it keeps or snoops. Unnamed:
  // the server never says who asked (x11_clipboard.h).
  if (readWithFocus && currentKept) std::exchange(currentKept, nullptr)(std::string());
}

void X11Clipboard::Server::handle(const xcb_generic_event_t& event) {
  const bool sentByClient = forged(event);
  // Errors (type 0) come from requests naming a window that has gone
  // meanwhile; the request simply had no effect. Errors cannot be forged.
  switch (event.response_type & 0x7f) {
    case 0: {
      const auto& error = reinterpret_cast<const xcb_generic_error_t&>(event);
      if (error.error_code != badWindow) break;
      if (error.resource_id == owner.window()) {
        // Our window went without our hearing it (its DestroyNotify lost).
        replaceWindow();
      } else {
        owner.windowGone(error.resource_id, error.full_sequence);
      }
      break;
    }
    case XCB_SELECTION_REQUEST: {
      const auto& event_ = reinterpret_cast<const xcb_selection_request_event_t&>(event);
      const SelectionRequest request{sentByClient,    event_.time,   event_.owner, event_.requestor,
                                     event_.selection, event_.target, event_.property};
      owner.request(request);
      if (!owner.takeSecretReaders().empty()) noteSecretRead();
      break;
    }
    case XCB_SELECTION_CLEAR: {
      const auto& clear = reinterpret_cast<const xcb_selection_clear_event_t&>(event);
      owner.cleared(clear.selection, sentByClient);
      break;
    }
    case XCB_DESTROY_NOTIFY: {
      const auto& destroyed = reinterpret_cast<const xcb_destroy_notify_event_t&>(event);
      if (sentByClient || destroyed.window == noWindow) break;
      if (destroyed.window == owner.window()) {
        // Another client destroyed our window, and the selection with it.
        replaceWindow();
      } else {
        owner.windowGone(destroyed.window, event.full_sequence);  // a requestor's
      }
      break;
    }
    case XCB_PROPERTY_NOTIFY: {
      const auto& changed = reinterpret_cast<const xcb_property_notify_event_t&>(event);
      if (!sentByClient && changed.state == XCB_PROPERTY_DELETE &&
          changed.window != owner.window()) {
        owner.propertyDeleted(changed.window, changed.atom, event.full_sequence);
      }
      break;
    }
    case XCB_SELECTION_NOTIFY: {
      // The manager's answer comes through SendEvent, as every owner's
      // does (the server sends one itself only when nobody owns the
      // selection). A forged one can only end the wait early: nothing is
      // served on its word.
      const auto& notify = reinterpret_cast<const xcb_selection_notify_event_t&>(event);
      if (notify.requestor == owner.window() && notify.selection == atoms[atom::ClipboardManager] &&
          notify.target == atoms[atom::SaveTargets] &&
          (notify.property == atoms[atom::SaveList] || notify.property == XCB_NONE)) {
        handoverPending = false;
      }
      break;
    }
    default:
      break;
  }
}

void X11Clipboard::Server::replaceWindow() {
  const bool secret = owner.holding() && owner.sensitivity() == ui::Sensitivity::Secret;
  currentKept = nullptr;
  owner.windowLost(x.createWindow());
  // The selection went with the window; a compositor that kept the secret
  // would now put it back. Claimed empty, the clipboard holds nothing.
  if (secret) [[maybe_unused]] const bool claimed = owner.takeEmpty();
}

void X11Clipboard::Server::leaveNothing() {
  if (!owner.holding() || owner.sensitivity() != ui::Sensitivity::Secret) return;
  currentKept = nullptr;
  if (!owner.stillOwned() || !owner.takeEmpty()) return;
  x.flush();
  // A compositor's bridge asks a new owner what it offers, and its cache
  // lets go of the secret once it learns there is no text; on a bare X
  // server nobody may ask.
  if (extensions.xwayland) {
    const auto deadline = std::chrono::steady_clock::now() + bridgeWait;
    while (owner.targetsAnswered() == 0 && !x.broken()) {
      const bool more = serveBatch();
      if (owner.targetsAnswered() > 0) break;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      if (!more && !waitReadable(x.raw(), left)) break;
    }
  }
  // Given up in so many words rather than by going: a bridge that sees an
  // owner go away brings back what it kept (mutter's does), and one that
  // sees the selection given up may not have finished with our empty
  // claim, whose answer the going would cancel.
  owner.release();
  // Done once the server has handled it: what the window's going does
  // next, on another connection, must not overtake it.
  x.sync();
}

void X11Clipboard::Server::handOver() {
  if (!owner.holding() || owner.sensitivity() != ui::Sensitivity::Plain) return;
  // One deadline for all of it, the two questions first (asked at once):
  // whether the text is still ours, and who the manager is.
  const auto deadline = std::chrono::steady_clock::now() + handoverTimeout;
  const unsigned int ours = xcb_get_selection_owner(x.raw(), atoms[atom::Clipboard]).sequence;
  const unsigned int managers =
      xcb_get_selection_owner(x.raw(), atoms[atom::ClipboardManager]).sequence;
  const auto clipboardOwner =
      adopt<xcb_get_selection_owner_reply_t>(waitForReply(x.raw(), ours, deadline));
  const auto managerOwner =
      adopt<xcb_get_selection_owner_reply_t>(waitForReply(x.raw(), managers, deadline));
  if (!clipboardOwner || clipboardOwner->owner != owner.window()) return;
  if (!managerOwner || managerOwner->owner == noWindow) return;
  const XWindow manager = managerOwner->owner;

  // The manager asks for these (and TARGETS) and keeps serving them after
  // we are gone; it answers with a SelectionNotify once it has them.
  const std::array<xcb_atom_t, 3> saved = {atoms[atom::Utf8String], XCB_ATOM_STRING,
                                           atoms[atom::TextTarget]};
  xcb_change_property(x.raw(), XCB_PROP_MODE_REPLACE, owner.window(), atoms[atom::SaveList],
                      XCB_ATOM_ATOM, 32, saved.size(), saved.data());
  xcb_convert_selection(x.raw(), owner.window(), atoms[atom::ClipboardManager],
                        atoms[atom::SaveTargets], atoms[atom::SaveList], XCB_CURRENT_TIME);
  handoverPending = true;
  // Its requests are answered however many others come meanwhile.
  owner.favour(manager);
  // The deadline holds on every pass, however many events keep coming.
  while (handoverPending && !x.broken()) {
    const bool more = serveBatch();
    if (!handoverPending) break;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (!more && !waitReadable(x.raw(), left)) break;
  }
  owner.favour(noWindow);
  handoverPending = false;
}

std::expected<std::unique_ptr<X11Clipboard>, std::string> X11Clipboard::open(
    std::uint32_t focusWindow) {
  int screenNumber = 0;
  xcb_connection_t* connection = xcb_connect(nullptr, &screenNumber);
  auto fail = [connection](std::string why) {
    xcb_disconnect(connection);
    return std::unexpected(std::move(why));
  };
  if (const int error = xcb_connection_has_error(connection); error != 0) {
    return fail(connectionError(error));
  }

  const xcb_setup_t* setup = xcb_get_setup(connection);
  std::vector<XWindow> roots;
  xcb_window_t root = XCB_NONE;
  int index = 0;
  for (auto screens = xcb_setup_roots_iterator(setup); screens.rem > 0;
       xcb_screen_next(&screens), ++index) {
    roots.push_back(screens.data->root);
    if (index == screenNumber) root = screens.data->root;
  }
  if (root == XCB_NONE) return fail("the X display has no screen " + std::to_string(screenNumber));

  // XWayland makes this atom itself at start, for the compositor's window
  // manager to set; no other server has it unless a client made it.
  static constexpr std::string_view xwaylandMark = "_XWAYLAND_ALLOW_COMMITS";
  const unsigned int xwaylandQuery =
      xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(xwaylandMark.size()),
                      xwaylandMark.data())
          .sequence;
  std::array<xcb_intern_atom_cookie_t, atomCount> cookies{};
  for (std::size_t i = 0; i < atomCount; ++i) {
    cookies[i] = xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(atomNames[i])),
                                 atomNames[i]);
  }
  std::array<xcb_atom_t, atomCount> atoms{};
  // A connection of its own, not yet shared: the waits are bounded all the
  // same, through a connection object used only for them.
  XcbConnection waiting(connection, root, atoms);
  bool interned = true;
  for (std::size_t i = 0; i < atomCount; ++i) {
    const auto reply = waiting.waitReply<xcb_intern_atom_reply_t>(cookies[i].sequence);
    interned = interned && reply;
    if (reply) atoms[i] = reply->atom;
  }
  if (!interned) return fail("the X server did not answer for the clipboard's atoms");
  Extensions extensions;
  const auto mark = waiting.waitReply<xcb_intern_atom_reply_t>(xwaylandQuery);
  extensions.xwayland = mark && mark->atom != XCB_ATOM_NONE;

  auto stop = process::StopSignal::make();
  if (!stop) return fail(std::move(stop.error()));
  std::array<int, 2> wake{};
  if (pipe2(wake.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
    const int error = errno;  // before the text is made
    const char* words = strerrordesc_np(error);
    return fail(std::string("cannot make the clipboard's wake pipe: ") +
                (words ? words : "error " + std::to_string(error)));
  }
  auto server = std::make_unique<Server>(connection, root, std::move(roots), atoms, extensions,
                                         focusWindow, wake[0], wake[1], std::move(*stop));
  // From here on the server closes it all.
  if (server->owner.window() == noWindow) {
    return std::unexpected("the X server did not make the clipboard's window");
  }
  auto started =
      process::startWithSignalsBlocked("the clipboard thread", [s = server.get()] { s->run(); });
  if (!started) return std::unexpected(std::move(started.error()));
  server->thread = std::move(*started);
  return std::unique_ptr<X11Clipboard>(new X11Clipboard(std::move(server)));
}

X11Clipboard::X11Clipboard(std::unique_ptr<Server> server)
    : server_(std::move(server)), self_(std::make_shared<X11Clipboard*>(this)) {}

void X11Clipboard::farewell() {
  Server& server = *server_;
  std::unique_lock lock(server.mutex);
  server.farewellAsked = true;
  server.farewellDone = false;
  lock.unlock();
  server.wake();
  lock.lock();
  [[maybe_unused]] const bool done =
      server.farewellCv.wait_for(lock, farewellBound, [&server] { return server.farewellDone; });
}

std::function<void()> X11Clipboard::farewellLater() {
  return [self = self_] {
    if (*self) (*self)->farewell();
  };
}

X11Clipboard::~X11Clipboard() {
  *self_ = nullptr;
  {
    // A copy not yet taken is wiped and never reports.
    const std::lock_guard lock(server_->mutex);
    server_->text.reset();
    server_->done = nullptr;
    server_->kept = nullptr;
  }
  server_->stop.raise();
  server_->thread.join();
}

void X11Clipboard::setContent(std::string_view text, ui::Sensitivity sensitivity, Done done,
                              Kept kept) {
  Server& server = *server_;
  // Made outside the lock; a copy the thread has not taken yet goes, wiped,
  // with the callback it never calls.
  secret::String copy(text.data(), text.size());
  std::optional<secret::String> replaced;
  Done replacedDone;
  Kept replacedKept;
  {
    const std::lock_guard lock(server.mutex);
    replaced = std::exchange(server.text, std::move(copy));
    server.sensitivity = sensitivity;
    replacedDone = std::exchange(server.done, std::move(done));
    replacedKept = std::exchange(server.kept, std::move(kept));
  }
  server.wake();
}

}  // namespace desktop::x11
