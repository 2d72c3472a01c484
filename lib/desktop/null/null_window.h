// The null platform's window: a PlatformWindow with no window system behind
// it. Its events are the ones a test delivers, handed over at the next
// dispatch, which never waits: time on the null platform stands still
// unless the test moves it. It keeps what the loop asks of it (its size,
// its minimum size, how long a dispatch might have waited) for the test to
// look at, and its presenter is a NullPresenter (null_present.h).
//
// Sizes are in coordinates of pixelsPerCoordinate() pixels, one unless a
// test sets it. Main thread only, but wake().
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "desktop/platform.h"

namespace desktop::null {

class NullWindow final : public PlatformWindow {
 public:
  // A hidden window of `size`, whose events go to `events`.
  NullWindow(Events& events, ui::Size size) : events_(events), size_(size) {}

  void show() override { shown_ = true; }
  void dispatch(std::chrono::milliseconds limit) override;
  void wake() override { ++wakes_; }

  [[nodiscard]] ui::Size framebufferSize() const override {
    return {size_.width * perCoordinate_, size_.height * perCoordinate_};
  }
  [[nodiscard]] ui::Size size() const override { return size_; }
  void resize(int width, int height) override {
    size_ = {static_cast<float>(width), static_cast<float>(height)};
  }
  [[nodiscard]] float pixelsPerCoordinate() const override { return perCoordinate_; }
  void setMinimumSize(int width, int height) override {
    minimum_ = {static_cast<float>(width), static_cast<float>(height)};
  }
  [[nodiscard]] ui::Placement placement() const override {
    return {0, 0, size_.width, size_.height, perCoordinate_, shown_};
  }

  // Always a NullPresenter.
  [[nodiscard]] std::expected<std::unique_ptr<Presenter>, std::string> makePresenter() override;
  // What `clipboards` makes; without it, or when it makes none, an error.
  [[nodiscard]] std::expected<std::unique_ptr<ui::Clipboard>, std::string> makeClipboard()
      override;

  // An event for the next dispatch to hand over, after those delivered
  // before it. It may do whatever an event's arrival does meanwhile, such
  // as moving the test's clock or requesting a stop.
  void deliver(std::function<void(Events&)> event) { delivered_.push_back(std::move(event)); }
  // A size that need not be whole, as a test lays a window out at.
  void resize(ui::Size size) { size_ = size; }
  void setPixelsPerCoordinate(float perCoordinate) { perCoordinate_ = perCoordinate; }
  std::function<std::unique_ptr<ui::Clipboard>()> clipboards;

  // The minimum size last set, 0 x 0 before any.
  [[nodiscard]] ui::Size minimumSize() const { return minimum_; }
  // How many dispatches there were, and how long the last might have
  // waited for an event.
  [[nodiscard]] int dispatches() const { return dispatches_; }
  [[nodiscard]] std::chrono::milliseconds lastLimit() const { return lastLimit_; }
  [[nodiscard]] int wakes() const { return wakes_; }

 private:
  Events& events_;
  ui::Size size_;
  ui::Size minimum_;
  float perCoordinate_ = 1;
  bool shown_ = false;
  std::vector<std::function<void(Events&)>> delivered_;
  int dispatches_ = 0;
  std::chrono::milliseconds lastLimit_{0};
  std::atomic<int> wakes_{0};
};

}  // namespace desktop::null
