// The owner's side of the CLIPBOARD selection, apart from the X connection
// (SelectionConnection, so it is tested without X): which request gets
// which answer, when the selection is ours, and the one text it holds.
//
//  [X] TARGETS, TIMESTAMP, MULTIPLE, UTF8_STRING, STRING, TEXT; for a
//      secret also x-kde-passwordManagerHint = "secret"; the rest refused
//  [X] Who was given a secret's text (takeSecretReaders); the selection
//      held with no text (takeEmpty), which is how a secret leaves
//  [X] Answers only to requests the server sent (not SendEvent), never to
//      a root window or our own; no round trip but a MULTIPLE's list
//  [X] At most answersPerInterval answers (readsPerInterval MULTIPLEs)
//      between newInterval()s, the surplus dropped unanswered so a flood
//      costs only its reading; favour()'s requestor (the manager taking
//      the hand-over) beyond the count
//  [X] Every property given key text remembered (writtenLimit at most;
//      beyond, refused) until its deletion or its window's end, judged by
//      sequence numbers, and deleted when the text goes
//  [X] The text in the secret pool, wiped when another client takes the
//      selection, a new text replaces it, the window is lost, and at the end
//
// A plain object: one thread uses it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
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
// The number of a request on the connection. Events and errors carry the
// number of the last request of ours the server had handled when it made
// them; numbers wrap, and compare as XTime does.
using Sequence = std::uint32_t;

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
  // Replaces `property` on `window`, without waiting for the server. `data`
  // holds `format`-bit items; the connection keeps no copy of it once this
  // returns. Returns the request's number.
  virtual Sequence putProperty(XWindow window, XAtom property, XAtom type, std::uint8_t format,
                             std::span<const std::byte> data) = 0;
  virtual void deleteProperty(XWindow window, XAtom property) = 0;
  // Starts (or, with `on` false, stops) telling the owner when a property
  // of `window`, a peer's, is deleted and when `window` is destroyed.
  // Requests sent after this one are reported on.
  virtual void watch(XWindow window, bool on) = 0;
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
  // At most this many properties hold key text of ours at once.
  static constexpr std::size_t writtenLimit = 64;
  // Requests answered between two newInterval() calls, and of them
  // MULTIPLEs (each a round trip to read its list; beyond this, refused).
  static constexpr std::size_t answersPerInterval = 64;
  static constexpr std::size_t readsPerInterval = 8;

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
  // Takes the selection anew with no text in place of what was held: it
  // then answers TARGETS (naming TARGETS and TIMESTAMP alone) and
  // TIMESTAMP, and refuses the rest. What a secret leaves behind, so that
  // whoever copies each new selection (a compositor that restores its copy
  // when the owner goes) is left with nothing. True once the server has
  // confirmed us as the owner; false (and nothing held) otherwise.
  [[nodiscard]] bool takeEmpty();
  // Wipes the text and deletes what it wrote on requestors' windows.
  void forget();
  // Gives the selection up (its owner None, at the time of our claim) when
  // it is ours, then forgets.
  void release();

  // A SelectionRequest: answered, refused, or ignored (see above).
  void request(const SelectionRequest& request);
  // Starts a new count of the requests answered.
  void newInterval();
  // Answers `requestor`'s requests beyond the count, until another (or
  // noWindow) is named.
  void favour(XWindow requestor) { favoured_ = requestor; }
  // Requests dropped for the count so far, over the owner's life.
  [[nodiscard]] std::size_t dropped() const { return dropped_; }
  // A peer deleted `property` of `window`, or `window` is gone (destroyed,
  // or a request naming it failed), with `handled` the number of the last
  // request of ours the server had handled then: what we wrote there before
  // that is no longer remembered.
  void propertyDeleted(XWindow window, XAtom property, Sequence handled);
  void windowGone(XWindow window, Sequence handled);
  // How many properties that got key text are remembered now.
  [[nodiscard]] std::size_t remembered() const { return written_.size(); }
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
  // Whether a text is held (the empty claim of takeEmpty() holds none).
  [[nodiscard]] bool holding() const { return held_.has_value(); }
  [[nodiscard]] bool holdingEmpty() const { return empty_; }
  // TARGETS requests answered since the latest claim.
  [[nodiscard]] std::size_t targetsAnswered() const { return targetsAnswered_; }
  // The requestors of the requests given the secret's text since the last
  // call, one for each (a MULTIPLE counts once), in the order they came:
  // a window named again is told again, since whoever asks names it.
  [[nodiscard]] std::vector<XWindow> takeSecretReaders() { return std::exchange(secretReaders_, {}); }
  [[nodiscard]] ui::Sensitivity sensitivity() const { return sensitivity_; }
  // The timestamp of the current claim.
  [[nodiscard]] XTime acquired() const { return acquired_; }
  // Whether the server says we own the selection now, with a text or the
  // empty claim.
  [[nodiscard]] bool stillOwned();

 private:
  // Claims the selection for what is now held (a text, or the empty
  // claim); forgets it all when the server does not confirm.
  [[nodiscard]] bool claim();
  [[nodiscard]] bool serves(const SelectionRequest& request) const;
  [[nodiscard]] bool convert(XWindow requestor, XAtom target, XAtom property);
  [[nodiscard]] bool convertMultiple(XWindow requestor, XAtom property);
  // Writes, remembering key text; false (nothing written) when key text
  // would go to one property more than writtenLimit.
  [[nodiscard]] bool put(XWindow window, XAtom property, XAtom type, std::uint8_t format,
                         std::span<const std::byte> data, bool keyText);
  // Forgets the entries `drop` picks, and stops watching a window left
  // with none when `unwatch`.
  template <typename Pick>
  void forgetWritten(Pick drop, bool unwatch);

  SelectionConnection& connection_;
  const SelectionAtoms atoms_;
  XWindow window_;
  const std::vector<XWindow> roots_;

  std::optional<secret::String> held_;
  bool empty_ = false;
  ui::Sensitivity sensitivity_ = ui::Sensitivity::Plain;
  std::size_t targetsAnswered_ = 0;
  std::vector<XWindow> secretReaders_;
  bool secretGiven_ = false;  // to the request being answered
  XTime acquired_ = currentTime;
  bool clearPending_ = false;
  std::size_t answered_ = 0;
  std::size_t reads_ = 0;
  std::size_t dropped_ = 0;
  XWindow favoured_ = noWindow;
  // The properties that got key text, each with our latest write to it.
  struct Written {
    XWindow window;
    XAtom property;
    Sequence sequence;
  };
  std::vector<Written> written_;
};

}  // namespace desktop::x11
