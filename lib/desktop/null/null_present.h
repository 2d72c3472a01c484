// The null platform's presenter: a display in memory. It keeps the pixels
// of the frame it took last, so that a test can look at them, and counts
// what it was asked to do; a test can make it slow or failing through a
// hook run inside present(). Main thread only, but interrupt().
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "desktop/platform.h"

namespace desktop::null {

class NullPresenter final : public Presenter {
 public:
  struct Counts {
    int presented = 0;   // frames taken by present()
    int askedAgain = 0;  // presentAgain() calls answered
    int wipes = 0;
  };

  // Draws the frame (see drawsPixels), runs whilePresenting, and counts
  // the frame as taken unless the hook failed or interrupt() came
  // meanwhile.
  [[nodiscard]] std::expected<void, std::string> present(ui::FrameSize size,
                                                         const Draw& draw) override;
  // Answers takesAgain, unless interrupted.
  [[nodiscard]] std::expected<bool, std::string> presentAgain(ui::FrameSize size) override;
  [[nodiscard]] ui::FrameSize largestFrame() const override { return largest; }
  void interrupt() override { interrupted_ = true; }
  void wipe() override;

  // Runs inside present(), after the frame was drawn and before it counts
  // as taken, as a display that takes time would (the hook moves the
  // test's clock, or gives input that arrives meanwhile); its error is
  // present()'s, as from a display that no longer takes frames.
  std::function<std::expected<void, std::string>()> whilePresenting;
  // Whether presentAgain() takes the frame as it is, as Wayland does while
  // it shows it, or wants it drawn, as X11 does after an exposure.
  bool takesAgain = true;
  // Whether present() draws the frame into memory. Without, it takes the
  // frame as a display that shows nothing would: the headless driver's
  // many frames are read through their draw data, at no rendering cost.
  bool drawsPixels = true;
  ui::FrameSize largest{0x7FFF, 0x7FFF};

  [[nodiscard]] Counts counts() const { return counts_; }
  [[nodiscard]] bool interrupted() const { return interrupted_; }
  // The size of the last frame taken (again or drawn), and the pixels
  // drawn for it, rows top to bottom; none when drawsPixels was off.
  [[nodiscard]] ui::FrameSize lastSize() const { return size_; }
  [[nodiscard]] std::span<const std::uint32_t> pixels() const { return pixels_; }
  [[nodiscard]] std::uint32_t at(int x, int y) const {
    return pixels_[static_cast<std::size_t>(y) * static_cast<std::size_t>(size_.width) +
                   static_cast<std::size_t>(x)];
  }

 private:
  void wipePixels();

  std::vector<std::uint32_t> pixels_;
  ui::FrameSize size_;
  Counts counts_;
  std::atomic<bool> interrupted_{false};
};

}  // namespace desktop::null
