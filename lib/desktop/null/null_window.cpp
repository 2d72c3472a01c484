#include "desktop/null/null_window.h"

#include <utility>

#include "desktop/null/null_present.h"

namespace desktop::null {

void NullWindow::dispatch(std::chrono::milliseconds limit) {
  ++dispatches_;
  lastLimit_ = limit;
  // An event may deliver another, for the dispatch after this one.
  for (const auto& event : std::exchange(delivered_, {})) event(events_);
}

std::expected<std::unique_ptr<Presenter>, std::string> NullWindow::makePresenter() {
  return std::make_unique<NullPresenter>();
}

std::expected<std::unique_ptr<ui::Clipboard>, std::string> NullWindow::makeClipboard() {
  if (auto made = clipboards ? clipboards() : nullptr) return made;
  return std::unexpected("the null platform has no clipboard");
}

}  // namespace desktop::null
