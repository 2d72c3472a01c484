// The owner's side of the CLIPBOARD selection, apart from the X connection:
// which request gets which answer, when the selection is ours, and the one
// text it holds.
//
// It serves TARGETS, TIMESTAMP, MULTIPLE, UTF8_STRING, STRING and TEXT, and
// for a secret also x-kde-passwordManagerHint with the value "secret", the
// mark that clipboard managers and history tools honour by keeping no copy.
// Requests it cannot serve are refused (property None); no request is ever
// served from anything but the one text it holds.
//
// Where answers go: only to requests the server itself sent (a request or a
// SelectionClear sent by another client through SendEvent is ignored), and
// only to a requestor window that exists and is neither a root window nor
// our own. Every property that got key text is remembered (the last
// writtenLimit of them) and deleted when the text goes, so nothing of it
// stays on a requestor's window once we no longer hold it.
//
// The text is held in the secret pool and wiped when it goes: when another
// client takes the selection, when a new text replaces it, when the owner
// window is lost, and at the end.
//
// The owner talks to the display only through SelectionConnection, so it is
// tested without X. It is a plain object: one thread uses it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "secret/secret.h"
#include "ui/window.h"

namespace desktop::x11 {

// X protocol identifiers, as the protocol has them.
using XWindow = std::uint32_t;
using XAtom = std::uint32_t;
using XTime = std::uint32_t;
inline constexpr XWindow noWindow = 0;
inline constexpr XAtom noAtom = 0;
inline constexpr XTime currentTime = 0;

// The atoms the owner speaks. The predefined ones have fixed numbers.
struct SelectionAtoms {
  static constexpr XAtom atom = 4;     // ATOM
  static constexpr XAtom integer = 19; // INTEGER
  static constexpr XAtom string = 31;  // STRING
  XAtom clipboard = noAtom;
  XAtom targets = noAtom;
  XAtom timestamp = noAtom;
  XAtom multiple = noAtom;
  XAtom atomPair = noAtom;
  XAtom utf8String = noAtom;
  XAtom text = noAtom;
  XAtom passwordManagerHint = noAtom;
};

// A SelectionRequest as it came, with the event's send_event bit.
struct SelectionRequest {
  bool sentByClient = false;  // forged: came through SendEvent
  XTime time = currentTime;
  XWindow owner = noWindow;
  XWindow requestor = noWindow;
  XAtom selection = noAtom;
  XAtom target = noAtom;
  XAtom property = noAtom;
};

// What the owner needs of the display. Each call that waits for the server
// waits a bounded time and says so when no answer came.
class SelectionConnection {
 public:
  virtual ~SelectionConnection() = default;
  // The server's time now; empty when it did not tell in time.
  [[nodiscard]] virtual std::optional<XTime> serverTime() = 0;
  virtual void setOwner(XWindow owner, XAtom selection, XTime time) = 0;
  // The current owner of `selection` (noWindow for none); empty when the
  // server did not answer in time.
  [[nodiscard]] virtual std::optional<XWindow> ownerOf(XAtom selection) = 0;
  // Whether `window` exists now; false also when the server did not answer.
  [[nodiscard]] virtual bool windowExists(XWindow window) = 0;
  // Replaces `property` on `window`. `data` holds `format`-bit items; the
  // connection keeps no copy of it once this returns.
  virtual void putProperty(XWindow window, XAtom property, XAtom type, std::uint8_t format,
                           std::span<const std::byte> data) = 0;
  virtual void deleteProperty(XWindow window, XAtom property) = 0;
  // The (target, property) pairs of a MULTIPLE request: an ATOM_PAIR or ATOM
  // list of 32-bit items, even in number, at most `maxPairs` pairs. Empty
  // when it is anything else or the server did not answer in time.
  [[nodiscard]] virtual std::optional<std::vector<XAtom>> atomPairs(XWindow window, XAtom property,
                                                                    std::size_t maxPairs) = 0;
  // Sends the SelectionNotify that answers `request`, with `property`
  // (noAtom for a refusal).
  virtual void notify(const SelectionRequest& request, XAtom property) = 0;
};

class SelectionOwner {
 public:
  // A MULTIPLE request names at most this many (target, property) pairs; a
  // longer list is refused rather than read.
  static constexpr std::size_t maxMultiplePairs = 32;
  // How many written properties are remembered for deletion.
  static constexpr std::size_t writtenLimit = 64;

  // `window` is ours, the one that owns the selection; `roots` are the
  // display's root windows. The connection must outlive the owner.
  SelectionOwner(SelectionConnection& connection, SelectionAtoms atoms, XWindow window,
                 std::vector<XWindow> roots);
  SelectionOwner(const SelectionOwner&) = delete;
  SelectionOwner& operator=(const SelectionOwner&) = delete;
  ~SelectionOwner() { forget(); }

  // Takes the selection with a copy of `text` in place of whatever was
  // held. True once the server has confirmed us as the owner; false (and
  // nothing held) when it refused or did not answer in time.
  [[nodiscard]] bool take(std::string_view text, ui::Sensitivity sensitivity);
  // Wipes the text and deletes what it wrote on requestors' windows.
  void forget();

  // A SelectionRequest: answered, refused, or ignored (see above).
  void request(const SelectionRequest& request);
  // A SelectionClear for `selection`. Forged ones are ignored; a real one
  // is only noted, and the next endBatch() asks the server once.
  void cleared(XAtom selection, bool sentByClient);
  // After a batch of events: when a real SelectionClear came, asks who owns
  // the selection now and forgets the text unless it is still us (a clear
  // can be stale: sent before our latest claim). At most one question per
  // batch however many clears came.
  void endBatch();
  // The owner window is gone (the server gave the selection up with it):
  // forgets the text and goes on with `replacement` (noWindow if none).
  void windowLost(XWindow replacement);

  [[nodiscard]] XWindow window() const { return window_; }
  [[nodiscard]] bool holding() const { return held_.has_value(); }
  [[nodiscard]] ui::Sensitivity sensitivity() const { return sensitivity_; }
  // The timestamp of the current claim.
  [[nodiscard]] XTime acquired() const { return acquired_; }
  // Whether the server says we own the selection now, held text and all.
  [[nodiscard]] bool stillOwned();

 private:
  [[nodiscard]] bool serves(const SelectionRequest& request) const;
  [[nodiscard]] bool convert(XWindow requestor, XAtom target, XAtom property);
  [[nodiscard]] bool convertMultiple(XWindow requestor, XAtom property);
  void put(XWindow window, XAtom property, XAtom type, std::uint8_t format,
           std::span<const std::byte> data, bool keyText);

  SelectionConnection& connection_;
  const SelectionAtoms atoms_;
  XWindow window_;
  const std::vector<XWindow> roots_;

  std::optional<secret::String> held_;
  ui::Sensitivity sensitivity_ = ui::Sensitivity::Plain;
  XTime acquired_ = currentTime;
  bool clearPending_ = false;
  // (window, property) pairs that got key text, oldest first.
  std::deque<std::pair<XWindow, XAtom>> written_;
};

}  // namespace desktop::x11
