#include "desktop/wayland/wayland_clipboard.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "desktop/clipboard_mailbox.h"
#include "desktop/wayland/wayland_read.h"
#include "desktop/wayland/wayland_transfer.h"
#include "secret/secret.h"

namespace desktop::wayland {
namespace {

using Clock = std::chrono::steady_clock;

// The span over which sendsPerInterval sends are begun at most.
constexpr std::chrono::milliseconds sendInterval{100};
// Offers the compositor announced that are kept at once.
constexpr std::size_t offerLimit = 8;

std::string systemWords(int error) {
  const char* words = strerrordesc_np(error);
  return words ? words : "error " + std::to_string(error);
}

void closeDescriptor(int fd) {
  // Linux closes the descriptor even when close reports EINTR: never again.
  [[maybe_unused]] const int closed = close(fd);
}

// Milliseconds from now until `deadline`, at least 0, for a wait's bound.
int millisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
}

}  // namespace

struct WaylandClipboard::Server final : ClipboardMailbox::Server {
  Server(ClipboardSeat seat, wl_event_queue* queue, wl_display* displayOnQueue,
         wl_data_device_manager* managerOnQueue)
      : seat(std::move(seat)), display(this->seat.display), queue(queue),
        displayOnQueue(displayOnQueue), managerOnQueue(managerOnQueue) {}
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // After the thread: destroys what is left on the queue, then the queue.
  ~Server() override;

  void serve(ClipboardMailbox& mailbox) override;

  // An offer the compositor announced to us, with whether it lists the
  // token of the copy waiting for its answer.
  struct Offer {
    Server* server;
    wl_data_offer* offer;
    OfferMatch match;
  };

  // The copy that is ours: its source, its text, what it tells, and while
  // the round trip after set_selection has not come back, its answer.
  struct Copy {
    wl_data_source* source = nullptr;
    std::optional<secret::String> text;
    ui::Sensitivity sensitivity = ui::Sensitivity::Plain;
    std::uint32_t serial = 0;
    std::optional<CopyToken> token;  // offered with the text: how we know our offer
    CopyReports reports;
    // Waiting for the answer:
    wl_callback* roundTrip = nullptr;
    Clock::time_point deadline{};
    SelectionAnswer answer;
  };

  [[nodiscard]] bool focused() const { return seat.focused && seat.focused->load(); }
  // withdrawSecret()'s: the empty claim now, while our surface still has
  // the focus, and the secret's copy gone, waiting or held.
  void withdrawNow(ClipboardMailbox::InputSerial serial);
  // Replaces a secret still ours by the empty claim, wiped first.
  void withdraw(ClipboardMailbox::InputSerial serial);
  // Takes the copy in the mailbox, if the mailbox hands one out.
  void takeCopy(ClipboardMailbox& mailbox);
  // Ends the waiting copy with `result`; a failed one goes.
  void finish(ui::CopyResult result);
  // Lets the copy go: its sends ended, its text wiped, its objects destroyed.
  void letGo();
  // Sends what libwayland holds; false while the socket is full.
  bool flush();
  // Whether the connection failed; then nothing more is sent or read.
  bool checkBroken();
  void destroyOffersBut(const wl_data_offer* keep);
  // At the end with a secret: the selection offering nothing (see the header).
  void claimEmpty(std::uint32_t serial);
  void dropEmpty();
  // Reads and dispatches the queue until `until()` or `deadline`, never
  // longer; for the end, when the stop signal is already raised.
  template <typename Until>
  void serveUntil(Clock::time_point deadline, Until until);

  // libwayland's entry points.
  static void sourceTarget(void*, wl_data_source*, const char*) {}
  static void sourceSend(void* data, wl_data_source* source, const char* mime, int32_t fd);
  static void sourceCancelled(void* data, wl_data_source* source);
  static void sourceDropPerformed(void*, wl_data_source*) {}
  static void sourceFinished(void*, wl_data_source*) {}
  static void sourceAction(void*, wl_data_source*, uint32_t) {}
  static void deviceDataOffer(void* data, wl_data_device*, wl_data_offer* offer);
  static void deviceEnter(void*, wl_data_device*, uint32_t, wl_surface*, wl_fixed_t, wl_fixed_t,
                          wl_data_offer*) {}
  static void deviceLeave(void* data, wl_data_device*);
  static void deviceMotion(void*, wl_data_device*, uint32_t, wl_fixed_t, wl_fixed_t) {}
  static void deviceDrop(void*, wl_data_device*) {}
  static void deviceSelection(void* data, wl_data_device*, wl_data_offer* offer);
  static void offerOffer(void* data, wl_data_offer*, const char* mime);
  static void offerSourceActions(void*, wl_data_offer*, uint32_t) {}
  static void offerAction(void*, wl_data_offer*, uint32_t) {}
  static void roundTripDone(void* data, wl_callback* callback, uint32_t);
  static void emptyDone(void* data, wl_callback* callback, uint32_t);

  static constexpr wl_data_source_listener sourceListener = {
      sourceTarget, sourceSend, sourceCancelled, sourceDropPerformed, sourceFinished, sourceAction};
  static constexpr wl_data_device_listener deviceListener = {
      deviceDataOffer, deviceEnter, deviceLeave, deviceMotion, deviceDrop, deviceSelection};
  static constexpr wl_data_offer_listener offerListener = {offerOffer, offerSourceActions,
                                                           offerAction};
  static constexpr wl_callback_listener roundTripListener = {roundTripDone};
  static constexpr wl_callback_listener emptyListener = {emptyDone};

  const ClipboardSeat seat;
  wl_display* const display;
  wl_event_queue* const queue;
  // Wrappers that make new objects on our queue.
  wl_display* const displayOnQueue;
  wl_data_device_manager* const managerOnQueue;
  wl_data_device* device = nullptr;

  std::optional<Copy> copy;
  SendWriter writer;
  std::vector<std::unique_ptr<Offer>> offers;
  wl_data_offer* selection = nullptr;
  Clock::time_point intervalStart = Clock::now();
  std::size_t sendsBegun = 0;
  bool broken = false;
  wl_data_source* empty = nullptr;
  // A secret's copy that failed though the compositor may have taken it:
  // the empty claim, with this serial, follows it outside the dispatch.
  std::optional<std::uint32_t> emptyOwed;
  wl_callback* emptyRoundTrip = nullptr;
  bool emptyCancelled = false;
};

WaylandClipboard::Server::~Server() {
  destroyOffersBut(nullptr);
  if (device) {
    if (wl_proxy_get_version(reinterpret_cast<wl_proxy*>(device)) >=
        WL_DATA_DEVICE_RELEASE_SINCE_VERSION) {
      wl_data_device_release(device);
    } else {
      wl_data_device_destroy(device);
    }
  }
  wl_proxy_wrapper_destroy(managerOnQueue);
  wl_proxy_wrapper_destroy(displayOnQueue);
  // Whatever could not be sent now goes with the connection.
  [[maybe_unused]] const int flushed = wl_display_flush(display);
  wl_event_queue_destroy(queue);
}

bool WaylandClipboard::Server::checkBroken() {
  if (!broken && wl_display_get_error(display) != 0) broken = true;
  return broken;
}

bool WaylandClipboard::Server::flush() {
  if (checkBroken()) return true;
  const int sent = wl_display_flush(display);
  const bool full = sent < 0 && errno == EAGAIN;
  if (sent < 0 && !full) broken = true;
  return !full;
}

void WaylandClipboard::Server::destroyOffersBut(const wl_data_offer* keep) {
  std::erase_if(offers, [keep](const std::unique_ptr<Offer>& offer) {
    if (offer->offer == keep) return false;
    wl_data_offer_destroy(offer->offer);
    return true;
  });
  if (selection != keep) selection = nullptr;
}

void WaylandClipboard::Server::letGo() {
  if (!copy) return;
  // Every send of the text ends before the text is wiped.
  writer.dropAll();
  if (copy->roundTrip) wl_callback_destroy(copy->roundTrip);
  if (copy->source) wl_data_source_destroy(copy->source);
  copy.reset();  // the text wiped by the pool
}

void WaylandClipboard::Server::finish(ui::CopyResult result) {
  if (!copy || !copy->roundTrip) return;
  wl_callback_destroy(copy->roundTrip);
  copy->roundTrip = nullptr;
  // Failed though not cancelled: the compositor may hold our secret all
  // the same (a late answer), and a cache may have copied it; given up
  // alone, the cache would put it back.
  if (result == ui::CopyResult::Failed && copy->sensitivity == ui::Sensitivity::Secret &&
      copy->text && !copy->answer.cancelled) {
    emptyOwed = copy->serial;
  }
  if (result == ui::CopyResult::Copied) {
    copy->reports.done(result);  // and the readers who came meanwhile
    return;
  }
  CopyReports told = std::move(copy->reports);
  letGo();
  told.done(result);
}

void WaylandClipboard::Server::takeCopy(ClipboardMailbox& mailbox) {
  // Not while a copy waits for its answer: the mailbox hands out the next
  // once this one has told.
  std::optional<ClipboardMailbox::Copy> taken = mailbox.takeCopy();
  if (!taken) return;
  Copy next;
  next.text = std::move(taken->text);
  next.sensitivity = taken->sensitivity;
  next.reports = std::move(taken->reports);
  const ClipboardMailbox::InputSerial nextSerial = taken->serial;
  taken.reset();
  // A secret of ours given up with no copy in its place would be put back
  // by a cache that copied it: the empty claim takes its place.
  auto oweEmpty = [this] {
    if (copy && copy->sensitivity == ui::Sensitivity::Secret && copy->text) {
      emptyOwed = copy->serial;
    }
  };
  if (broken || !device || !nextSerial) {
    // No serial of ours: the compositor would refuse it. Nothing of ours
    // stays on the clipboard.
    oweEmpty();
    letGo();
    next.text.reset();
    next.reports.done(ui::CopyResult::Failed);
    return;
  }
  next.serial = *nextSerial;
  auto fail = [&] {
    if (next.source) wl_data_source_destroy(next.source);
    oweEmpty();
    letGo();
    next.text.reset();
    next.reports.done(ui::CopyResult::Failed);
  };
  auto token = CopyToken::make();
  if (!token) return fail();
  next.token = *token;
  next.source = wl_data_device_manager_create_data_source(managerOnQueue);
  if (!next.source) return fail();
  wl_data_source_add_listener(next.source, &sourceListener, this);
  for (const std::string_view mime : offeredTypes(next.sensitivity)) {
    const std::string name(mime);
    wl_data_source_offer(next.source, name.c_str());
  }
  wl_data_source_offer(next.source, std::string(next.token->mime()).c_str());
  wl_data_device_set_selection(device, next.source, next.serial);
  // Requests go out in order: the answer comes once the compositor has
  // handled set_selection.
  next.roundTrip = wl_display_sync(displayOnQueue);
  if (!next.roundTrip) return fail();
  wl_callback_add_listener(next.roundTrip, &roundTripListener, this);
  next.deadline = Clock::now() + replyTimeout;
  // The earlier copy goes once the new one is asked for, so that no
  // moment between them leaves the selection empty for a compositor to
  // restore its saved copy into.
  letGo();
  dropEmpty();
  emptyOwed.reset();
  copy = std::move(next);
  flush();
}

void WaylandClipboard::Server::sourceSend(void* data, wl_data_source* source, const char* mime,
                                          int32_t fd) {
  auto& s = *static_cast<Server*>(data);
  const bool current = s.copy && s.copy->source == source && s.copy->text;
  const Payload payload = current ? payloadFor(mime, s.copy->sensitivity) : Payload::Nothing;
  const auto now = Clock::now();
  if (now - s.intervalStart >= sendInterval) {
    s.intervalStart = now;
    s.sendsBegun = 0;
  }
  if (payload == Payload::Nothing || s.sendsBegun >= sendsPerInterval) {
    closeDescriptor(fd);
    return;
  }
  ++s.sendsBegun;
  if (payload == Payload::Hint) {
    [[maybe_unused]] const auto started = s.writer.start(fd, hintValue, now);
    return;
  }
  const secret::String& text = *s.copy->text;
  const auto started = s.writer.start(fd, std::span<const char>(text.data(), text.size()), now);
  const bool reading = started == SendWriter::Started::Written ||
                       started == SendWriter::Started::Writing;
  // A paste of the user's comes from the focused program, which is us, and
  // we never paste: while we have the focus, whoever asks keeps or snoops.
  if (reading && s.copy->sensitivity == ui::Sensitivity::Secret && s.focused()) {
    s.copy->reports.readBy();
  }
}

void WaylandClipboard::Server::sourceCancelled(void* data, wl_data_source* source) {
  auto& s = *static_cast<Server*>(data);
  if (source == s.empty) {
    s.emptyCancelled = true;
    return;
  }
  if (!s.copy || s.copy->source != source) return;
  // Another program took the selection, or the compositor refused ours.
  if (s.copy->roundTrip) {
    s.copy->answer.cancelled = true;
    s.finish(ui::CopyResult::Failed);
  } else {
    s.letGo();
  }
}

void WaylandClipboard::Server::deviceDataOffer(void* data, wl_data_device*, wl_data_offer* offer) {
  auto& s = *static_cast<Server*>(data);
  // Offers of drags that dropped on us (which end with no leave) are never
  // read: a few are kept until the next selection, never more.
  if (s.offers.size() >= offerLimit) s.destroyOffersBut(s.selection);
  const auto token = s.copy && s.copy->roundTrip ? s.copy->token : std::nullopt;
  s.offers.push_back(std::make_unique<Offer>(Offer{&s, offer, OfferMatch(token)}));
  wl_data_offer_add_listener(offer, &offerListener, s.offers.back().get());
}

void WaylandClipboard::Server::deviceLeave(void* data, wl_data_device*) {
  auto& s = *static_cast<Server*>(data);
  // A drag's offer ends with it; we take no drops.
  s.destroyOffersBut(s.selection);
}

void WaylandClipboard::Server::deviceSelection(void* data, wl_data_device*, wl_data_offer* offer) {
  auto& s = *static_cast<Server*>(data);
  if (s.copy && s.copy->roundTrip) {
    s.copy->answer.selectionSeen = true;
    const auto found = std::ranges::find(s.offers, offer, [](const auto& o) { return o->offer; });
    s.copy->answer.selectionOurs = offer && found != s.offers.end() && (*found)->match.ours();
  }
  // Only the latest selection's offer is kept; we never read it.
  s.destroyOffersBut(offer);
  s.selection = offer;
}

void WaylandClipboard::Server::offerOffer(void* data, wl_data_offer*, const char* mime) {
  static_cast<Offer*>(data)->match.offered(mime);
}

void WaylandClipboard::Server::roundTripDone(void* data, wl_callback*, uint32_t) {
  auto& s = *static_cast<Server*>(data);
  if (!s.copy || !s.copy->roundTrip) return;
  s.copy->answer.focused = s.focused();
  s.finish(copyResult(s.copy->answer));
}

void WaylandClipboard::Server::emptyDone(void* data, wl_callback* callback, uint32_t) {
  auto& s = *static_cast<Server*>(data);
  wl_callback_destroy(callback);
  s.emptyRoundTrip = nullptr;
}

void WaylandClipboard::Server::serve(ClipboardMailbox& mailbox) {
  for (;;) {
    if (!checkBroken() && wl_display_dispatch_queue_pending(display, queue) < 0) broken = true;
    takeCopy(mailbox);
    if (emptyOwed && !copy && !broken) claimEmpty(*std::exchange(emptyOwed, std::nullopt));
    mailbox.serveWithdrawal([this](ClipboardMailbox::InputSerial serial) { withdrawNow(serial); });
    const auto now = Clock::now();
    writer.service(now);
    if (copy && copy->roundTrip && now >= copy->deadline) finish(ui::CopyResult::Failed);
    if (broken) {
      // Nothing more comes or goes: what waits fails, what we hold goes.
      if (copy && copy->roundTrip) finish(ui::CopyResult::Failed);
      letGo();
    } else {
      flush();
    }

    Clock::time_point wakeAt = now + idleBound;
    if (copy && copy->roundTrip) wakeAt = std::min(wakeAt, copy->deadline);
    if (const auto due = writer.nextDeadline()) wakeAt = std::min(wakeAt, *due);
    const auto bound = std::chrono::milliseconds(millisecondsUntil(wakeAt));

    std::vector<pollfd> fds;
    writer.addPollFds(fds);
    const process::Woken woken =
        broken ? mailbox.wait(fds, bound)
               : mailbox.wait(fds, [&](std::span<pollfd> watched, const process::StopSignal& stop) {
                   const auto read = readQueue(display, queue, bound, watched, &stop);
                   if (!read) {
                     broken = read.error().lost;
                     return process::Woken::Failed;
                   }
                   return read->stopped ? process::Woken::Stopped : process::Woken::Ready;
                 });
    if (woken == process::Woken::Stopped) break;
  }

  // The end. A copy still waiting reports Failed: its source goes.
  if (emptyOwed && !copy && !checkBroken()) claimEmpty(*std::exchange(emptyOwed, std::nullopt));
  withdraw(mailbox.endSerial());
  if (copy && copy->roundTrip) finish(ui::CopyResult::Failed);
  letGo();
  dropEmpty();
  // What was sent last (the sources' ends) reaches the compositor now,
  // within a bound: a compositor that stops reading loses it with us.
  const auto deadline = Clock::now() + replyTimeout;
  while (!checkBroken() && !flush() && Clock::now() < deadline) {
    pollfd out{wl_display_get_fd(display), POLLOUT, 0};
    if (process::waitUntil({&out, 1}, deadline) == process::Woken::Failed) break;
  }
}

void WaylandClipboard::Server::withdraw(ClipboardMailbox::InputSerial serialToUse) {
  if (!copy || copy->sensitivity != ui::Sensitivity::Secret || checkBroken()) return;
  // No send of the secret is written from here on.
  writer.dropAll();
  copy->text.reset();
  claimEmpty(serialToUse.value_or(copy->serial));
}

void WaylandClipboard::Server::withdrawNow(ClipboardMailbox::InputSerial serial) {
  if (emptyOwed && !copy && !checkBroken()) claimEmpty(*std::exchange(emptyOwed, std::nullopt));
  withdraw(serial);
  // The secret's copy, waiting or held, goes now; the empty claim stays
  // ours until the end.
  if (copy && copy->sensitivity == ui::Sensitivity::Secret) {
    if (copy->roundTrip) finish(ui::CopyResult::Failed);
    letGo();
  }
  flush();
}

void WaylandClipboard::Server::dropEmpty() {
  if (emptyRoundTrip) wl_callback_destroy(emptyRoundTrip);
  if (empty) wl_data_source_destroy(empty);
  emptyRoundTrip = nullptr;
  empty = nullptr;
  emptyCancelled = false;
}

void WaylandClipboard::Server::claimEmpty(std::uint32_t serialToUse) {
  dropEmpty();
  empty = wl_data_device_manager_create_data_source(managerOnQueue);
  if (!empty) return;
  wl_data_source_add_listener(empty, &sourceListener, this);
  // No type at all: no text for a cache to copy, and the one it holds dropped.
  wl_data_device_set_selection(device, empty, serialToUse);
  emptyRoundTrip = wl_display_sync(displayOnQueue);
  if (!emptyRoundTrip) return;
  wl_callback_add_listener(emptyRoundTrip, &emptyListener, this);
  serveUntil(Clock::now() + emptyClaimWait,
             [this] { return emptyRoundTrip == nullptr || emptyCancelled; });
}

template <typename Until>
void WaylandClipboard::Server::serveUntil(Clock::time_point deadline, Until until) {
  while (!checkBroken() && !until() && Clock::now() < deadline) {
    const auto read =
        readQueue(display, queue, std::chrono::milliseconds(millisecondsUntil(deadline)));
    if (!read && read.error().lost) broken = true;
    if (!read) return;
  }
}

std::expected<ClipboardDevice, std::string> ClipboardDevice::make(
    wl_display* display, wl_seat* seat, wl_data_device_manager* manager) {
  if (!display || !seat || !manager) {
    return std::unexpected("the compositor offers no clipboard (no seat or data device manager)");
  }
  ClipboardDevice made;
  made.queue_ = wl_display_create_queue(display);
  if (!made.queue_) return std::unexpected("cannot make the clipboard's event queue");
  made.displayOnQueue_ = static_cast<wl_display*>(wl_proxy_create_wrapper(display));
  made.managerOnQueue_ = static_cast<wl_data_device_manager*>(wl_proxy_create_wrapper(manager));
  if (!made.displayOnQueue_ || !made.managerOnQueue_) {
    return std::unexpected("cannot make the clipboard's proxies");
  }
  wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(made.displayOnQueue_), made.queue_);
  wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(made.managerOnQueue_), made.queue_);
  // Made on our queue, so only the serving thread ever hands on its events.
  made.device_ = wl_data_device_manager_get_data_device(made.managerOnQueue_, seat);
  if (!made.device_) return std::unexpected("cannot make the clipboard's data device");
  return made;
}

ClipboardDevice::ClipboardDevice(ClipboardDevice&& other) noexcept
    : queue_(std::exchange(other.queue_, nullptr)),
      displayOnQueue_(std::exchange(other.displayOnQueue_, nullptr)),
      managerOnQueue_(std::exchange(other.managerOnQueue_, nullptr)),
      device_(std::exchange(other.device_, nullptr)) {}

ClipboardDevice& ClipboardDevice::operator=(ClipboardDevice&& other) noexcept {
  std::swap(queue_, other.queue_);
  std::swap(displayOnQueue_, other.displayOnQueue_);
  std::swap(managerOnQueue_, other.managerOnQueue_);
  std::swap(device_, other.device_);
  return *this;
}

ClipboardDevice::~ClipboardDevice() {
  if (device_) {
    if (wl_proxy_get_version(reinterpret_cast<wl_proxy*>(device_)) >=
        WL_DATA_DEVICE_RELEASE_SINCE_VERSION) {
      wl_data_device_release(device_);
    } else {
      wl_data_device_destroy(device_);
    }
  }
  if (managerOnQueue_) wl_proxy_wrapper_destroy(managerOnQueue_);
  if (displayOnQueue_) wl_proxy_wrapper_destroy(displayOnQueue_);
  if (queue_) wl_event_queue_destroy(queue_);
}

std::expected<std::unique_ptr<ui::Clipboard>, std::string> WaylandClipboard::open(
    ClipboardSeat seat, ClipboardDevice device) {
  std::function<ClipboardMailbox::InputSerial()> latestSerial = std::move(seat.latestSerial);
  // From here on the server destroys it all.
  auto server = std::make_unique<Server>(std::move(seat), std::exchange(device.queue_, nullptr),
                                         std::exchange(device.displayOnQueue_, nullptr),
                                         std::exchange(device.managerOnQueue_, nullptr));
  server->device = std::exchange(device.device_, nullptr);
  wl_data_device_add_listener(server->device, &Server::deviceListener, server.get());
  if (wl_display_flush(server->display) < 0 && errno != EAGAIN) {
    return std::unexpected("lost the Wayland display: " + systemWords(errno));
  }
  auto mailbox =
      ClipboardMailbox::open(std::move(server), withdrawBound, std::move(latestSerial));
  if (!mailbox) return std::unexpected(std::move(mailbox.error()));
  return std::unique_ptr<ui::Clipboard>(std::move(*mailbox));
}

}  // namespace desktop::wayland
