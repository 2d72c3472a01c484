// What the Wayland clipboard decides without a compositor: the types it
// offers and what each is answered with, the token that marks a copy as
// ours, how a copy ended, whether an offer the compositor announces is our
// own, and the writer that carries a text into the descriptors readers
// send us.
//
// Nothing here includes libwayland, so all of it is tested alone
// (wayland_transfer_test.cpp). Plain objects: one thread uses each.
#pragma once

#include <poll.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ui/window.h"

namespace desktop::wayland {

// The mime types a copy offers, in the order offered: the text under the
// names Wayland and X clients ask for, and for a secret also the mark that
// clipboard managers and history tools honour by keeping no copy.
[[nodiscard]] std::span<const std::string_view> offeredTypes(ui::Sensitivity sensitivity);

// What a request for `mime` is answered with: the text, the mark's value
// (hintValue), or nothing at all for a type we do not offer (compared
// exactly, as the compositor passes it on).
enum class Payload { Text, Hint, Nothing };
[[nodiscard]] Payload payloadFor(std::string_view mime, ui::Sensitivity sensitivity);
inline constexpr std::string_view hintValue = "secret";

// A copy's own mime type, offered beside the text's types: `prefix`
// and 32 hex digits from getrandom(2), new for each copy. Another program
// may offer the very types of our text, and wlroots announces its offer
// as the selection while it silently drops our set_selection (a newer
// serial superseded ours); only our source offers this type, so an offer
// that lists it is ours for certain. It carries nothing: payloadFor()
// answers it with Nothing, and the text's types stay what readers see.
class CopyToken {
 public:
  static constexpr std::string_view prefix = "application/x-quillet-copy-";
  // A new token, or why there is none (the random source failed).
  [[nodiscard]] static std::expected<CopyToken, std::string> make();
  [[nodiscard]] std::string_view mime() const { return {mime_.data(), mime_.size()}; }

 private:
  CopyToken() = default;
  std::array<char, prefix.size() + 32> mime_{};
};

// Follows the types the compositor announces for one offer, one at a
// time, and tells whether they list `token`'s, the type of the copy
// waiting for its answer: whether the offer is that copy's. Without a
// token (no copy waiting) nothing matches. Keeps no list: a peer that
// offers thousands of types costs nothing to follow.
class OfferMatch {
 public:
  explicit OfferMatch(std::optional<CopyToken> token) : token_(token) {}
  void offered(std::string_view mime) {
    if (token_ && mime == token_->mime()) listed_ = true;
  }
  [[nodiscard]] bool ours() const { return listed_; }

 private:
  std::optional<CopyToken> token_;
  bool listed_ = false;
};

// What came between our set_selection and the answer to the round trip
// after it.
struct SelectionAnswer {
  bool cancelled = false;   // our source was cancelled
  bool selectionSeen = false;  // the compositor announced a selection to us
  bool selectionOurs = false;  // the latest one announced lists our copy's token
  bool focused = false;     // our surface had the keyboard focus at the answer
};
// Whether the compositor took the copy. A cancelled source never; then the
// latest selection it announced decides. With no announcement: a focused
// client is told of every new selection, so none means the compositor
// ignored the request (wlroots and weston drop a request whose serial they
// do not accept without cancelling the source); without the focus nothing
// is announced, and only the absence of `cancelled` is known.
[[nodiscard]] ui::CopyResult copyResult(const SelectionAnswer& answer);

// Writes a text into the descriptors readers send (one pipe's write end
// each, as wl_data_source.send gives it) without ever blocking: a
// descriptor that is no pipe or socket (a regular file, a device, which
// would block whatever its flags say) is closed unwritten; the rest are
// made non-blocking, written as far as they take, and written on when poll
// says they have room. Each send ends when all is written, when
// the reader has gone or the write fails, or sendLimit after it began,
// whatever the reader does; then its descriptor is closed. At most
// maxInFlight sends are open at once: a request beyond that is closed at
// once with nothing written, so a flood of requests costs bounded memory
// and work. A write to a pipe whose reader has gone fails with EPIPE
// instead of raising SIGPIPE only where SIGPIPE is blocked (every thread of
// ours blocks it); the signal left pending is taken back here.
//
// The bytes of a send are not copied: they must stay valid until it ends
// or dropAll() is called, which is how whoever holds a text that goes
// (wiped) stops every send of it first. The writer owns the descriptors it
// was given and closes each, whatever happens, by the end of its life.
class SendWriter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t maxInFlight = 4;
  static constexpr std::chrono::milliseconds sendLimit{1000};

  enum class Started {
    Written,  // all of it, at once; closed
    Writing,  // the rest when the reader makes room, until the limit
    Refused,  // maxInFlight sends already open; closed, nothing written
    Failed,   // the reader has gone, or no pipe or socket we can write; closed
  };

  SendWriter() = default;
  SendWriter(const SendWriter&) = delete;
  SendWriter& operator=(const SendWriter&) = delete;
  ~SendWriter() { dropAll(); }

  // Takes `fd` in every case and begins writing `bytes` at `now`.
  Started start(int fd, std::span<const char> bytes, Clock::time_point now);
  // Writes on to every open send that has room, ends those done or past
  // their limit at `now`. Call after poll woke for one of pollFds(), or at
  // nextDeadline().
  void service(Clock::time_point now);
  // A POLLOUT entry for each open send, appended to `fds`.
  void addPollFds(std::vector<pollfd>& fds) const;
  // The earliest limit of an open send; empty when none is open.
  [[nodiscard]] std::optional<Clock::time_point> nextDeadline() const;
  [[nodiscard]] std::size_t inFlight() const { return sends_.size(); }
  // Ends every open send at once (closed, the rest unwritten).
  void dropAll();

 private:
  struct Send {
    int fd;
    std::span<const char> left;
    Clock::time_point deadline;
  };
  enum class SendStep { Done, More, Broken };
  static SendStep writeSome(Send& send);
  std::vector<Send> sends_;
};

}  // namespace desktop::wayland
