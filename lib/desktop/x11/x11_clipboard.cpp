#include "desktop/x11/x11_clipboard.h"

#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/clipboard_mailbox.h"
#include "desktop/x11/x11_selection.h"
#include "desktop/x11/x11_selection_xcb.h"
#include "desktop/x11/x11_wait.h"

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

// The span over which SelectionOwner::answersPerInterval requests are
// answered at most.
constexpr std::chrono::milliseconds answerInterval{100};
// The X protocol's error code for a window that does not exist.
constexpr std::uint8_t badWindow = 3;
// The longest the serving thread sleeps with nothing to do: a lost wake-up
// costs at most this.
constexpr std::chrono::minutes idleBound{1};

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

struct X11Clipboard::Server final : ClipboardMailbox::Server {
  Server(xcb_connection_t* connection, xcb_window_t root, std::vector<XWindow> roots,
         const std::array<xcb_atom_t, atomCount>& atoms, Extensions extensions,
         XWindow focusWindow)
      : x(connection, root, atoms[atom::AtomPair], atoms[atom::TimeProbe]), atoms(atoms),
        extensions(extensions), focusWindow(focusWindow),
        owner(x, selectionAtoms(atoms), x.createWindow(), std::move(roots)) {}
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() override {
    owner.forget();
    xcb_disconnect(x.raw());
  }

  void serve(ClipboardMailbox& mailbox) override;
  // Runs the copy waiting in the mailbox, if any.
  void takeCopy(ClipboardMailbox& mailbox);
  // Handles at most eventBatch events; true when more may be waiting.
  bool serveBatch();
  void handle(const xcb_generic_event_t& event);
  // Our window is gone: another takes its place.
  void replaceWindow();
  void handOver();
  // A secret still ours gives way to the empty claim, seen by the
  // compositor's bridge when there is one, then the selection is given up.
  void withdraw();
  // A request was given the secret's text: notes whether our window had
  // the focus.
  void noteSecretRead();
  // Tells the held copy's reports, once, that the secret was read while
  // our window had the focus.
  void reportReaders();

  XcbConnection x;
  const std::array<xcb_atom_t, atomCount> atoms;
  const Extensions extensions;
  const XWindow focusWindow;
  SelectionOwner owner;

  bool handoverPending = false;
  CopyReports reports;  // the held copy's
  bool readWithFocus = false;  // the held copy's secret, not yet told
  std::size_t focusQuestionsLeft = focusQuestionsPerInterval;
  std::chrono::steady_clock::time_point intervalStart{};
};

void X11Clipboard::Server::serve(ClipboardMailbox& mailbox) {
  for (;;) {
    // A full batch leaves more waiting: then only a look at the mailbox.
    const bool more = !x.broken() && serveBatch();
    std::vector<pollfd> fds{{x.broken() ? -1 : x.fd(), POLLIN, 0}};
    const auto bound = more ? std::chrono::milliseconds(0) : std::chrono::milliseconds(idleBound);
    // Failed: the descriptors are valid, so only a lack of memory; the
    // mailbox is looked at all the same.
    if (mailbox.wait(fds, bound) == process::Woken::Stopped) break;
    takeCopy(mailbox);
    mailbox.serveWithdrawal([this](ClipboardMailbox::InputSerial) {
      if (!x.broken()) withdraw();
    });
  }
  if (!x.broken()) {
    handOver();
    withdraw();
  }
  owner.forget();
  // A server that finds the connection closed while it still has requests
  // of ours unread drops them: deletions must be done before we go. Only
  // then: under a flood the answer waits behind it.
  if (x.deletionsUnconfirmed()) x.sync();
}

void X11Clipboard::Server::takeCopy(ClipboardMailbox& mailbox) {
  std::optional<ClipboardMailbox::Copy> copy = mailbox.takeCopy();
  if (!copy) return;
  // A DestroyNotify that came before the copy replaces our window first.
  serveBatch();
  const bool ok = !x.broken() && owner.take(copy->text, copy->sensitivity);
  reports = std::move(copy->reports);
  copy.reset();  // wiped by the pool
  x.flush();
  readWithFocus = false;
  reports.done(ok ? ui::CopyResult::Copied : ui::CopyResult::Failed);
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
  if (!reports.listening() || readWithFocus) return;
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
  if (readWithFocus) reports.readBy();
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
  reports = CopyReports();
  owner.windowLost(x.createWindow());
  // The selection went with the window; a compositor that kept the secret
  // would now put it back. Claimed empty, the clipboard holds nothing.
  if (secret) [[maybe_unused]] const bool claimed = owner.takeEmpty();
}

void X11Clipboard::Server::withdraw() {
  if (!owner.holding() || owner.sensitivity() != ui::Sensitivity::Secret) return;
  reports = CopyReports();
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

std::expected<std::unique_ptr<ui::Clipboard>, std::string> X11Clipboard::open(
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
  XcbConnection waiting(connection, root, XCB_NONE, XCB_NONE);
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

  auto server = std::make_unique<Server>(connection, root, std::move(roots), atoms, extensions,
                                         focusWindow);
  // From here on the server closes it all.
  if (server->owner.window() == noWindow) {
    return std::unexpected("the X server did not make the clipboard's window");
  }
  auto mailbox = ClipboardMailbox::open(std::move(server), withdrawBound);
  if (!mailbox) return std::unexpected(std::move(mailbox.error()));
  return std::unique_ptr<ui::Clipboard>(std::move(*mailbox));
}

}  // namespace desktop::x11
