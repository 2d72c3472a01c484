#include "desktop/null/null_present.h"

#include "secret/secret.h"

namespace desktop::null {

std::expected<void, std::string> NullPresenter::present(ui::FrameSize size, const Draw& draw) {
  if (interrupted_) return {};
  // The frame before goes as the X11 and Wayland presenters' memory would:
  // wiped, not left in freed memory for a scan to find.
  wipePixels();
  if (drawsPixels) {
    pixels_.assign(static_cast<std::size_t>(size.width) * static_cast<std::size_t>(size.height), 0);
    draw(pixels_);
  } else {
    pixels_.clear();
  }
  if (whilePresenting) {
    if (auto presented = whilePresenting(); !presented) return presented;
  }
  if (interrupted_) return {};  // the display never took it
  size_ = size;
  ++counts_.presented;
  return {};
}

std::expected<bool, std::string> NullPresenter::presentAgain(ui::FrameSize size) {
  ++counts_.askedAgain;
  if (interrupted_) return true;
  if (takesAgain) size_ = size;
  return takesAgain;
}

void NullPresenter::wipe() {
  wipePixels();
  ++counts_.wipes;
}

void NullPresenter::wipePixels() {
  if (!pixels_.empty()) secret::wipe(pixels_.data(), pixels_.size() * sizeof(std::uint32_t));
}

}  // namespace desktop::null
