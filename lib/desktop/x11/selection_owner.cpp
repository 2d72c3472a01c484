#include "desktop/x11/selection_owner.h"

#include <algorithm>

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
  if (window_ == noWindow) return false;
  // ICCCM wants a real timestamp for ownership, not CurrentTime: it orders
  // our claim against other clients' and lets us refuse stale requests.
  const auto time = connection_.serverTime();
  if (!time) return false;
  held_.emplace(text.data(), text.size());
  sensitivity_ = sensitivity;
  acquired_ = *time;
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
  for (const auto& [window, property] : written_) connection_.deleteProperty(window, property);
  written_.clear();
}

bool SelectionOwner::stillOwned() {
  return held_ && connection_.ownerOf(atoms_.clipboard) == window_;
}

void SelectionOwner::cleared(XAtom selection, bool sentByClient) {
  if (!sentByClient && selection == atoms_.clipboard && held_) clearPending_ = true;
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
  return request.selection == atoms_.clipboard && request.owner == window_ && held_ &&
         (request.time == currentTime || notBefore(request.time, acquired_));
}

void SelectionOwner::request(const SelectionRequest& request) {
  if (request.sentByClient || window_ == noWindow) return;
  if (request.requestor == noWindow || request.requestor == window_ ||
      std::ranges::find(roots_, request.requestor) != roots_.end()) {
    return;
  }
  if (!connection_.windowExists(request.requestor)) return;
  // Obsolete clients send no property and mean the target's name.
  const XAtom property = request.property == noAtom ? request.target : request.property;
  bool served = false;
  if (serves(request)) {
    served = request.target == atoms_.multiple
                 ? request.property != noAtom && convertMultiple(request.requestor, property)
                 : convert(request.requestor, request.target, property);
  }
  connection_.notify(request, served ? property : noAtom);
}

void SelectionOwner::put(XWindow window, XAtom property, XAtom type, std::uint8_t format,
                         std::span<const std::byte> data, bool keyText) {
  connection_.putProperty(window, property, type, format, data);
  if (!keyText) return;
  const std::pair entry{window, property};
  if (std::ranges::find(written_, entry) != written_.end()) return;
  if (written_.size() == writtenLimit) written_.pop_front();
  written_.push_back(entry);
}

bool SelectionOwner::convert(XWindow requestor, XAtom target, XAtom property) {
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
    put(requestor, property, SelectionAtoms::atom, 32, bytesOf(std::span<const XAtom>(targets)),
        false);
    return true;
  }
  if (target == atoms_.timestamp) {
    put(requestor, property, SelectionAtoms::integer, 32,
        bytesOf(std::span<const XTime>(&acquired_, 1)), false);
    return true;
  }
  XAtom type = noAtom;
  if (target == atoms_.utf8String) type = atoms_.utf8String;
  if (target == SelectionAtoms::string && latin1) type = SelectionAtoms::string;
  if (target == atoms_.text) type = latin1 ? SelectionAtoms::string : atoms_.utf8String;
  if (type != noAtom) {
    put(requestor, property, type, 8, text, true);
    return true;
  }
  if (target == atoms_.passwordManagerHint && secret) {
    static constexpr std::string_view mark = "secret";
    put(requestor, property, atoms_.passwordManagerHint, 8, std::as_bytes(std::span(mark)), false);
    return true;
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
  put(requestor, property, atoms_.atomPair, 32, bytesOf(std::span<const XAtom>(*pairs)), false);
  return true;
}

}  // namespace desktop::x11
