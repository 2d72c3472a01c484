#include "desktop/x11/x11_selection.h"

#include <algorithm>
#include <array>

namespace desktop::x11 {
namespace {

bool isAscii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) <= 0x7f; });
}

// X timestamps wrap after 49.7 days; `a` is at or after `b` when the
// difference, read as signed, is not negative.
bool notBefore(XTime a, XTime b) {
  return static_cast<std::int32_t>(a - b) >= 0;
}

template <typename T>
std::span<const std::byte> bytesOf(std::span<const T> items) {
  return std::as_bytes(items);
}

}  // namespace

SelectionOwner::SelectionOwner(SelectionConnection& connection, SelectionAtoms atoms,
                               XWindow window, std::vector<XWindow> roots)
    : connection_(connection), atoms_(atoms), window_(window), roots_(std::move(roots)) {}

bool SelectionOwner::take(std::string_view text, ui::Sensitivity sensitivity) {
  forget();
  held_.emplace(text.data(), text.size());
  sensitivity_ = sensitivity;
  return claim();
}

bool SelectionOwner::takeEmpty() {
  forget();
  empty_ = true;
  return claim();
}

bool SelectionOwner::claim() {
  // ICCCM wants a real timestamp for ownership, not CurrentTime: it orders
  // our claim against other clients' and lets us refuse stale requests.
  const auto time = window_ == noWindow ? std::nullopt : connection_.serverTime();
  if (!time) {
    forget();
    return false;
  }
  acquired_ = *time;
  targetsAnswered_ = 0;
  connection_.setOwner(window_, atoms_.clipboard, *time);
  const auto owner = connection_.ownerOf(atoms_.clipboard);
  if (owner != window_) {
    forget();
    return false;
  }
  // A clear noted before this claim is about an older one.
  clearPending_ = false;
  return true;
}

void SelectionOwner::forget() {
  if (held_) {
    secret::wipe(held_->data(), held_->capacity());
    held_.reset();
  }
  empty_ = false;
  secretReaders_.clear();
  for (const Written& entry : written_) connection_.deleteProperty(entry.window, entry.property);
  forgetWritten([](const Written&) { return true; }, true);
}

void SelectionOwner::release() {
  if ((held_ || empty_) && window_ != noWindow) {
    connection_.setOwner(noWindow, atoms_.clipboard, acquired_);
  }
  forget();
}

template <typename Pick>
void SelectionOwner::forgetWritten(Pick drop, bool unwatch) {
  std::vector<XWindow> touched;
  for (const Written& entry : written_) {
    if (drop(entry)) touched.push_back(entry.window);
  }
  std::erase_if(written_, drop);
  if (!unwatch) return;
  std::ranges::sort(touched);
  const auto [end, last] = std::ranges::unique(touched);
  touched.erase(end, last);
  for (const XWindow window : touched) {
    const bool stillWritten = std::ranges::any_of(
        written_, [window](const Written& entry) { return entry.window == window; });
    if (!stillWritten) connection_.watch(window, false);
  }
}

void SelectionOwner::propertyDeleted(XWindow window, XAtom property, Sequence handled) {
  forgetWritten(
      [&](const Written& entry) {
        return entry.window == window && entry.property == property &&
               notBefore(handled, entry.sequence);
      },
      true);
}

void SelectionOwner::windowGone(XWindow window, Sequence handled) {
  // A window that is gone needs no unwatching, and a request naming it
  // would only fail again.
  forgetWritten(
      [&](const Written& entry) {
        return entry.window == window && notBefore(handled, entry.sequence);
      },
      false);
}

void SelectionOwner::newInterval() {
  answered_ = 0;
  reads_ = 0;
}

bool SelectionOwner::stillOwned() {
  return (held_ || empty_) && connection_.ownerOf(atoms_.clipboard) == window_;
}

void SelectionOwner::cleared(XAtom selection, bool sentByClient) {
  if (!sentByClient && selection == atoms_.clipboard && (held_ || empty_)) clearPending_ = true;
}

void SelectionOwner::endBatch() {
  if (!std::exchange(clearPending_, false)) return;
  // No answer in time counts as lost too: a text we cannot vouch for is
  // not kept.
  if (!stillOwned()) forget();
}

void SelectionOwner::windowLost(XWindow replacement) {
  forget();
  clearPending_ = false;
  window_ = replacement;
}

bool SelectionOwner::serves(const SelectionRequest& request) const {
  return request.selection == atoms_.clipboard && request.owner == window_ && (held_ || empty_) &&
         (request.time == currentTime || notBefore(request.time, acquired_));
}

void SelectionOwner::request(const SelectionRequest& request) {
  if (request.sentByClient || window_ == noWindow) return;
  if (request.requestor == noWindow || request.requestor == window_ ||
      std::ranges::find(roots_, request.requestor) != roots_.end()) {
    return;
  }
  if (request.requestor != favoured_) {
    if (answered_ == answersPerInterval) {
      ++dropped_;
      return;
    }
    ++answered_;
  }
  // Obsolete clients send no property and mean the target's name.
  const XAtom property = request.property == noAtom ? request.target : request.property;
  bool served = false;
  secretGiven_ = false;
  if (serves(request)) {
    if (request.target != atoms_.multiple) {
      served = convert(request.requestor, request.target, property);
    } else if (request.property != noAtom && reads_ < readsPerInterval) {
      ++reads_;
      served = convertMultiple(request.requestor, property);
    }
  }
  // Told whether or not the answer says so: the text is on the window.
  if (secretGiven_) secretReaders_.push_back(request.requestor);
  connection_.notify(request, served ? property : noAtom);
}

bool SelectionOwner::put(XWindow window, XAtom property, XAtom type, std::uint8_t format,
                         std::span<const std::byte> data, bool keyText) {
  if (!keyText) {
    connection_.putProperty(window, property, type, format, data);
    return true;
  }
  const auto found = std::ranges::find_if(written_, [&](const Written& entry) {
    return entry.window == window && entry.property == property;
  });
  if (found == written_.end() && written_.size() == writtenLimit) return false;
  const bool watched = std::ranges::any_of(
      written_, [window](const Written& entry) { return entry.window == window; });
  // Watched before the write, so that what happens to it after is told.
  if (!watched) connection_.watch(window, true);
  const Sequence sequence = connection_.putProperty(window, property, type, format, data);
  if (found != written_.end()) {
    found->sequence = sequence;
  } else {
    written_.push_back({window, property, sequence});
  }
  return true;
}

bool SelectionOwner::convert(XWindow requestor, XAtom target, XAtom property) {
  if (target == atoms_.targets) ++targetsAnswered_;
  if (empty_) {
    if (target == atoms_.targets) {
      const std::array<XAtom, 2> targets = {atoms_.targets, atoms_.timestamp};
      return put(requestor, property, SelectionAtoms::atom, 32,
                 bytesOf(std::span<const XAtom>(targets)), false);
    }
    return target == atoms_.timestamp &&
           put(requestor, property, SelectionAtoms::integer, 32,
               bytesOf(std::span<const XTime>(&acquired_, 1)), false);
  }
  const secret::String& content = *held_;
  const bool secret = sensitivity_ == ui::Sensitivity::Secret;
  // Latin-1 (STRING) and UTF-8 agree on ASCII, which every key text is.
  const bool latin1 = isAscii(content);
  const auto text = std::as_bytes(std::span(content.data(), content.size()));
  if (target == atoms_.targets) {
    std::vector<XAtom> targets = {atoms_.targets, atoms_.timestamp, atoms_.multiple,
                                  atoms_.utf8String, atoms_.text};
    if (latin1) targets.push_back(SelectionAtoms::string);
    if (secret) targets.push_back(atoms_.passwordManagerHint);
    return put(requestor, property, SelectionAtoms::atom, 32,
               bytesOf(std::span<const XAtom>(targets)), false);
  }
  if (target == atoms_.timestamp) {
    return put(requestor, property, SelectionAtoms::integer, 32,
               bytesOf(std::span<const XTime>(&acquired_, 1)), false);
  }
  XAtom type = noAtom;
  if (target == atoms_.utf8String) type = atoms_.utf8String;
  if (target == SelectionAtoms::string && latin1) type = SelectionAtoms::string;
  if (target == atoms_.text) type = latin1 ? SelectionAtoms::string : atoms_.utf8String;
  if (type != noAtom) {
    if (!put(requestor, property, type, 8, text, true)) return false;
    secretGiven_ = secretGiven_ || secret;
    return true;
  }
  if (target == atoms_.passwordManagerHint && secret) {
    static constexpr std::string_view mark = "secret";
    return put(requestor, property, atoms_.passwordManagerHint, 8,
               std::as_bytes(std::span(mark)), false);
  }
  return false;
}

bool SelectionOwner::convertMultiple(XWindow requestor, XAtom property) {
  auto pairs = connection_.atomPairs(requestor, property, maxMultiplePairs);
  if (!pairs || pairs->empty() || pairs->size() % 2 != 0) return false;
  for (std::size_t i = 0; i < pairs->size(); i += 2) {
    const XAtom target = (*pairs)[i];
    XAtom& pairProperty = (*pairs)[i + 1];
    const bool served =
        target != atoms_.multiple && pairProperty != noAtom && convert(requestor, target, pairProperty);
    if (!served) pairProperty = noAtom;
  }
  return put(requestor, property, atoms_.atomPair, 32, bytesOf(std::span<const XAtom>(*pairs)),
             false);
}

}  // namespace desktop::x11
