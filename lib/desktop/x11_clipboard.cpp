#include "x11_clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "secret.h"

namespace ui {
namespace {

// The text being served, in the secret pool (locked, left out of core
// dumps). Wiped by forget() alone.
using HeldText = secret::String;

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
// The predefined atoms, typed as atoms.
constexpr xcb_atom_t stringAtom = XCB_ATOM_STRING;
constexpr xcb_atom_t integerAtom = XCB_ATOM_INTEGER;
constexpr xcb_atom_t atomAtom = XCB_ATOM_ATOM;
constexpr std::array<const char*, atomCount> atomNames = {
    "CLIPBOARD",         "TARGETS",      "TIMESTAMP",           "MULTIPLE",
    "ATOM_PAIR",         "UTF8_STRING",  "TEXT",                "x-kde-passwordManagerHint",
    "CLIPBOARD_MANAGER", "SAVE_TARGETS", "_QUILLET_TIME_PROBE", "_QUILLET_SAVE_TARGETS"};

// A MULTIPLE request names at most this many (target, property) pairs; a
// longer list is refused rather than read.
constexpr std::uint32_t maxMultiplePairs = 32;

using Event = std::unique_ptr<xcb_generic_event_t, decltype(&std::free)>;
template <typename Reply>
using ReplyPtr = std::unique_ptr<Reply, decltype(&std::free)>;

template <typename Reply>
ReplyPtr<Reply> adopt(Reply* reply) {
  return ReplyPtr<Reply>(reply, &std::free);
}

bool isAscii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) > 0x7f) return false;
  }
  return true;
}

// X timestamps wrap after 49.7 days; `a` is at or after `b` when the
// difference, read as signed, is not negative.
bool notBefore(xcb_timestamp_t a, xcb_timestamp_t b) {
  return static_cast<std::int32_t>(a - b) >= 0;
}

}  // namespace

struct X11Clipboard::Server {
  Server(xcb_connection_t* connection, xcb_window_t window, std::array<xcb_atom_t, atomCount> atoms,
         int wakeRead, int wakeWrite)
      : connection(connection), window(window), atoms(atoms), wakeRead(wakeRead),
        wakeWrite(wakeWrite) {}
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() {
    forget();
    xcb_disconnect(connection);
    close(wakeRead);
    close(wakeWrite);
  }

  // Main thread: hands a command to the serving thread.
  void wake() const {
    const char byte = 0;
    // A full pipe already wakes the thread; nothing else can fail here.
    while (write(wakeWrite, &byte, 1) < 0 && errno == EINTR) {
    }
  }

  // The serving thread.
  void run();
  void drainWake() const;
  // Runs the command waiting in the mailbox; false for Stop.
  bool takeCommand();
  void take(std::string_view text, Sensitivity sensitivity);
  void forget();
  [[nodiscard]] std::optional<xcb_timestamp_t> serverTime();
  [[nodiscard]] bool owns(xcb_atom_t selection);
  void handOver();
  // Handles every event already received; false once the connection is
  // gone.
  bool serveEvents();
  void handle(const xcb_generic_event_t& event);
  void answer(const xcb_selection_request_event_t& request);
  [[nodiscard]] bool convert(xcb_window_t requestor, xcb_atom_t target, xcb_atom_t property);
  [[nodiscard]] bool convertMultiple(xcb_window_t requestor, xcb_atom_t property);
  void lose();

  xcb_connection_t* const connection;
  const xcb_window_t window;
  const std::array<xcb_atom_t, atomCount> atoms;
  const int wakeRead;
  const int wakeWrite;

  // The mailbox between setContent() or the destructor and the thread.
  enum class Command { None, Take, Stop };
  std::mutex mutex;
  std::condition_variable done;
  // Guarded by `mutex`; `text` is valid while setContent() waits.
  Command command = Command::None;
  std::string_view text;
  Sensitivity sensitivity = Sensitivity::Plain;
  std::thread thread;

  // The thread's own.
  std::optional<HeldText> held;
  Sensitivity heldSensitivity = Sensitivity::Plain;
  xcb_timestamp_t acquired = XCB_CURRENT_TIME;
  bool broken = false;
  bool handoverPending = false;
  // Events that came while we waited for the server time; handled after.
  std::deque<Event> deferred;
};

void X11Clipboard::Server::run() {
  // Only for tools that list threads; a missing name changes nothing.
  [[maybe_unused]] const int named = pthread_setname_np(pthread_self(), "clipboard");
  const int fd = xcb_get_file_descriptor(connection);
  for (;;) {
    if (!broken && !serveEvents()) lose();
    std::array<pollfd, 2> fds{{{wakeRead, POLLIN, 0}, {fd, POLLIN, 0}}};
    if (poll(fds.data(), broken ? 1 : 2, -1) < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ENOMEM) continue;
      lose();
      continue;
    }
    if (fds[0].revents != 0) {
      drainWake();
      if (!takeCommand()) break;
    }
  }
  handOver();
  forget();
}

void X11Clipboard::Server::drainWake() const {
  std::array<char, 64> bytes{};
  for (;;) {
    const ssize_t n = read(wakeRead, bytes.data(), bytes.size());
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    return;  // empty (EAGAIN)
  }
}

bool X11Clipboard::Server::takeCommand() {
  const std::lock_guard lock(mutex);
  switch (std::exchange(command, Command::None)) {
    case Command::None:
      return true;
    case Command::Take:
      take(text, sensitivity);
      text = {};
      done.notify_all();
      return true;
    case Command::Stop:
      return false;
  }
  return true;
}

void X11Clipboard::Server::forget() {
  if (!held) return;
  explicit_bzero(held->data(), held->capacity());
  held.reset();
}

void X11Clipboard::Server::lose() {
  broken = true;
  forget();
}

void X11Clipboard::Server::take(std::string_view newText, Sensitivity newSensitivity) {
  forget();
  if (broken) return;
  held.emplace(newText.data(), newText.size());
  heldSensitivity = newSensitivity;
  // ICCCM wants a real timestamp for ownership, not CurrentTime: it orders
  // our claim against other clients' and lets us refuse stale requests.
  const auto time = serverTime();
  if (!time) return lose();
  xcb_set_selection_owner(connection, window, atoms[atom::Clipboard], *time);
  if (!owns(atoms[atom::Clipboard])) return forget();
  acquired = *time;
}

std::optional<xcb_timestamp_t> X11Clipboard::Server::serverTime() {
  xcb_change_property(connection, XCB_PROP_MODE_APPEND, window, atoms[atom::TimeProbe], integerAtom,
                      8, 0, nullptr);
  if (xcb_flush(connection) <= 0) return std::nullopt;
  for (;;) {
    Event event(xcb_wait_for_event(connection), &std::free);
    if (!event) return std::nullopt;
    if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
      const auto& notify = reinterpret_cast<const xcb_property_notify_event_t&>(*event);
      if (notify.window == window && notify.atom == atoms[atom::TimeProbe]) return notify.time;
    }
    deferred.push_back(std::move(event));
  }
}

bool X11Clipboard::Server::owns(xcb_atom_t selection) {
  const auto reply = adopt(xcb_get_selection_owner_reply(
      connection, xcb_get_selection_owner(connection, selection), nullptr));
  return reply && reply->owner == window;
}

bool X11Clipboard::Server::serveEvents() {
  while (!deferred.empty()) {
    const Event event = std::move(deferred.front());
    deferred.pop_front();
    handle(*event);
  }
  for (;;) {
    if (xcb_flush(connection) <= 0) return false;
    const Event event(xcb_poll_for_event(connection), &std::free);
    if (!event) return xcb_connection_has_error(connection) == 0;
    handle(*event);
  }
}

void X11Clipboard::Server::handle(const xcb_generic_event_t& event) {
  // Errors (type 0) come from requests naming a peer's window that has gone
  // meanwhile; the request simply had no effect.
  switch (event.response_type & 0x7f) {
    case XCB_SELECTION_REQUEST:
      answer(reinterpret_cast<const xcb_selection_request_event_t&>(event));
      break;
    case XCB_SELECTION_CLEAR: {
      // Another client took the selection. The event may be stale (sent
      // before our latest claim) or forged through SendEvent, so the
      // server is asked who owns it now.
      const auto& clear = reinterpret_cast<const xcb_selection_clear_event_t&>(event);
      if (clear.selection == atoms[atom::Clipboard] && held && !owns(atoms[atom::Clipboard])) forget();
      break;
    }
    case XCB_SELECTION_NOTIFY: {
      const auto& notify = reinterpret_cast<const xcb_selection_notify_event_t&>(event);
      if (notify.requestor == window && notify.selection == atoms[atom::ClipboardManager]) {
        handoverPending = false;
      }
      break;
    }
    default:
      break;
  }
}

void X11Clipboard::Server::answer(const xcb_selection_request_event_t& request) {
  // Obsolete clients send no property and mean the target's name.
  const xcb_atom_t property = request.property == XCB_NONE ? request.target : request.property;
  bool served = false;
  if (request.selection == atoms[atom::Clipboard] && request.owner == window && held &&
      request.requestor != XCB_NONE &&
      (request.time == XCB_CURRENT_TIME || notBefore(request.time, acquired))) {
    served = request.target == atoms[atom::Multiple]
                 ? request.property != XCB_NONE && convertMultiple(request.requestor, property)
                 : convert(request.requestor, request.target, property);
  }
  // The protocol sends events as 32 bytes, more than the notify's struct.
  xcb_selection_notify_event_t notify{};
  notify.response_type = XCB_SELECTION_NOTIFY;
  notify.time = request.time;
  notify.requestor = request.requestor;
  notify.selection = request.selection;
  notify.target = request.target;
  notify.property = served ? property : XCB_NONE;
  std::array<char, 32> bytes{};
  static_assert(sizeof notify <= bytes.size());
  std::memcpy(bytes.data(), &notify, sizeof notify);
  xcb_send_event(connection, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, bytes.data());
}

bool X11Clipboard::Server::convert(xcb_window_t requestor, xcb_atom_t target,
                                   xcb_atom_t property) {
  const HeldText& content = *held;
  const bool secret = heldSensitivity == Sensitivity::Secret;
  // Latin-1 (STRING) and UTF-8 agree on ASCII, which every key text is.
  const bool latin1 = isAscii(content);
  auto put = [&](xcb_atom_t type, std::uint8_t format, std::uint32_t length, const void* data) {
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, requestor, property, type, format,
                        length, data);
    return true;
  };
  if (target == atoms[atom::Targets]) {
    std::vector<xcb_atom_t> targets = {atoms[atom::Targets], atoms[atom::Timestamp], atoms[atom::Multiple],
                                       atoms[atom::Utf8String], atoms[atom::TextTarget]};
    if (latin1) targets.push_back(stringAtom);
    if (secret) targets.push_back(atoms[atom::PasswordManagerHint]);
    return put(atomAtom, 32, static_cast<std::uint32_t>(targets.size()), targets.data());
  }
  if (target == atoms[atom::Timestamp]) return put(integerAtom, 32, 1, &acquired);
  const auto length = static_cast<std::uint32_t>(content.size());
  if (target == atoms[atom::Utf8String]) return put(atoms[atom::Utf8String], 8, length, content.data());
  if (target == stringAtom && latin1) return put(stringAtom, 8, length, content.data());
  if (target == atoms[atom::TextTarget]) {
    return put(latin1 ? stringAtom : atoms[atom::Utf8String], 8, length, content.data());
  }
  if (target == atoms[atom::PasswordManagerHint] && secret) {
    static constexpr char mark[] = "secret";
    return put(atoms[atom::PasswordManagerHint], 8, sizeof mark - 1, mark);
  }
  return false;
}

bool X11Clipboard::Server::convertMultiple(xcb_window_t requestor, xcb_atom_t property) {
  // The pairs come from the requestor: at most maxMultiplePairs of them, in
  // 32-bit items, all read or the request refused.
  const auto reply = adopt(xcb_get_property_reply(
      connection,
      xcb_get_property(connection, 0, requestor, property, XCB_GET_PROPERTY_TYPE_ANY, 0,
                       2 * maxMultiplePairs),
      nullptr));
  if (!reply || reply->format != 32 || reply->bytes_after != 0 ||
      (reply->type != atoms[atom::AtomPair] && reply->type != atomAtom)) {
    return false;
  }
  const auto count = static_cast<std::size_t>(xcb_get_property_value_length(reply.get())) / 4;
  if (count == 0 || count % 2 != 0) return false;
  const auto* values = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
  std::vector<xcb_atom_t> pairs(values, values + count);
  for (std::size_t i = 0; i < pairs.size(); i += 2) {
    const xcb_atom_t target = pairs[i];
    const xcb_atom_t pairProperty = pairs[i + 1];
    const bool served = target != atoms[atom::Multiple] && pairProperty != XCB_NONE &&
                        convert(requestor, target, pairProperty);
    if (!served) pairs[i + 1] = XCB_NONE;
  }
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, requestor, property, reply->type, 32,
                      static_cast<std::uint32_t>(pairs.size()), pairs.data());
  return true;
}

void X11Clipboard::Server::handOver() {
  if (broken || !held || heldSensitivity != Sensitivity::Plain) return;
  if (!owns(atoms[atom::Clipboard])) return;
  const auto manager = adopt(xcb_get_selection_owner_reply(
      connection, xcb_get_selection_owner(connection, atoms[atom::ClipboardManager]), nullptr));
  if (!manager || manager->owner == XCB_NONE) return;

  // The manager asks for these (and TARGETS) and keeps serving them after
  // we are gone; it answers with a SelectionNotify once it has them.
  const std::array<xcb_atom_t, 3> saved = {atoms[atom::Utf8String], stringAtom, atoms[atom::TextTarget]};
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, atoms[atom::SaveList], atomAtom, 32,
                      saved.size(), saved.data());
  xcb_convert_selection(connection, window, atoms[atom::ClipboardManager], atoms[atom::SaveTargets],
                        atoms[atom::SaveList], XCB_CURRENT_TIME);
  handoverPending = true;
  const auto deadline = Clock::now() + handoverTimeout;
  const int fd = xcb_get_file_descriptor(connection);
  while (handoverPending) {
    if (!serveEvents()) return lose();
    if (!handoverPending) break;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd connectionFd{fd, POLLIN, 0};
    if (poll(&connectionFd, 1, static_cast<int>(left)) < 0 && errno != EINTR) break;
  }
  handoverPending = false;
}

std::unique_ptr<X11Clipboard> X11Clipboard::open() {
  int screenNumber = 0;
  xcb_connection_t* connection = xcb_connect(nullptr, &screenNumber);
  auto fail = [connection] {
    xcb_disconnect(connection);
    return nullptr;
  };
  if (xcb_connection_has_error(connection) != 0) return fail();

  const xcb_setup_t* setup = xcb_get_setup(connection);
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem <= 0) return fail();

  // An unmapped input-only window: it owns the selection and receives the
  // property changes that tell us the server's time.
  const xcb_window_t window = xcb_generate_id(connection);
  const std::uint32_t eventMask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  const auto created = adopt(xcb_request_check(
      connection, xcb_create_window_checked(connection, 0, window, screens.data->root, 0, 0, 1, 1,
                                            0, XCB_WINDOW_CLASS_INPUT_ONLY,
                                            XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &eventMask)));
  if (created) return fail();

  std::array<xcb_intern_atom_cookie_t, atomCount> cookies{};
  for (std::size_t i = 0; i < atomCount; ++i) {
    cookies[i] = xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(atomNames[i])),
                                 atomNames[i]);
  }
  std::array<xcb_atom_t, atomCount> atoms{};
  bool interned = true;
  for (std::size_t i = 0; i < atomCount; ++i) {
    const auto reply = adopt(xcb_intern_atom_reply(connection, cookies[i], nullptr));
    interned = interned && reply;
    if (reply) atoms[i] = reply->atom;
  }
  if (!interned) return fail();

  std::array<int, 2> wake{};
  if (pipe2(wake.data(), O_CLOEXEC | O_NONBLOCK) != 0) return fail();
  auto server = std::make_unique<Server>(connection, window, atoms, wake[0], wake[1]);
  try {
    server->thread = std::thread([s = server.get()] { s->run(); });
  } catch (const std::system_error&) {
    return nullptr;  // the server closes the connection and the pipe
  }
  return std::unique_ptr<X11Clipboard>(new X11Clipboard(std::move(server)));
}

X11Clipboard::X11Clipboard(std::unique_ptr<Server> server) : server_(std::move(server)) {}

X11Clipboard::~X11Clipboard() {
  {
    const std::lock_guard lock(server_->mutex);
    server_->command = Server::Command::Stop;
    server_->wake();
  }
  server_->thread.join();
}

void X11Clipboard::setContent(std::string_view text, Sensitivity sensitivity) {
  Server& server = *server_;
  std::unique_lock lock(server.mutex);
  server.command = Server::Command::Take;
  server.text = text;
  server.sensitivity = sensitivity;
  server.wake();
  server.done.wait(lock, [&server] { return server.command != Server::Command::Take; });
}

}  // namespace ui
