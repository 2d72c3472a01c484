// The null platform's window: a PlatformWindow with no window system
// behind it, for the headless driver. It keeps what the shell's steps ask
// of it (its size, its minimum size) so that a test can look, draws nothing
// and has no clipboard of its own: a test attaches its own to the
// ui::Window.
//
// Sizes are in pixels; a coordinate is a pixel. Main thread only; wake()
// does nothing, as nothing waits.
#pragma once

#include "desktop/platform.h"

namespace desktop {

class NullWindow final : public PlatformWindow {
 public:
  void show() override { shown_ = true; }
  void dispatch(std::chrono::milliseconds) override {}
  void wake() override {}

  [[nodiscard]] ui::Size framebufferSize() const override { return size_; }
  [[nodiscard]] ui::Size size() const override { return size_; }
  void resize(int width, int height) override {
    size_ = {static_cast<float>(width), static_cast<float>(height)};
  }
  [[nodiscard]] float pixelsPerCoordinate() const override { return 1; }
  void setMinimumSize(int width, int height) override {
    minimum_ = {static_cast<float>(width), static_cast<float>(height)};
  }
  [[nodiscard]] ui::Placement placement() const override {
    return {0, 0, size_.width, size_.height, 1, shown_};
  }

  [[nodiscard]] std::expected<std::unique_ptr<Presenter>, std::string> makePresenter() override {
    return std::unexpected("the null platform has no display");
  }
  [[nodiscard]] std::expected<std::unique_ptr<ui::Clipboard>, std::string> makeClipboard()
      override {
    return std::unexpected("the null platform has no clipboard");
  }

  // The minimum size last set, 0 x 0 before any.
  [[nodiscard]] ui::Size minimumSize() const { return minimum_; }

 private:
  ui::Size size_;
  ui::Size minimum_;
  bool shown_ = false;
};

}  // namespace desktop
