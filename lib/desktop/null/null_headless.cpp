#include "desktop/null/null_headless.h"

#include <utility>

#include "desktop/null/null_platform.h"

namespace desktop {

// One window's loop on the null platform, and what it turns.
struct Headless::Driven {
  Driven(Headless& headless, ui::Window& window)
      : events(window),
        // The null platform opens NullWindows, and they make NullPresenters.
        opened(std::move(*headless.platform_->openWindow(
            {.title = window.title(),
             .size = window.initialSize(headless.style()),
             .centred = window.centred(),
             .className = {},
             .instanceName = {},
             .iconPngs = {}},
            events))),
        surface(static_cast<null::NullWindow&>(*opened)),
        made(std::move(*surface.makePresenter())),
        presenter(static_cast<null::NullPresenter&>(*made)),
        loop({.surface = surface,
              .events = events,
              .stage = headless.stage_,
              .presenter = presenter,
              .clipboard = clipboard,
              .preference = [&headless] { return headless.variant_; },
              .startAccessibility =
                  [&headless] {
                    return headless.startAccessibility ? headless.startAccessibility() : nullptr;
                  },
              .clock = [&headless] { return headless.now_; }}) {
    presenter.drawsPixels = false;
    headless.stage_.followMinimumSize(surface, window);
  }

  LoopEvents events;
  std::unique_ptr<PlatformWindow> opened;
  null::NullWindow& surface;
  std::unique_ptr<Presenter> made;
  null::NullPresenter& presenter;
  std::unique_ptr<ui::Clipboard> clipboard;  // what the null window made, if anything
  Loop loop;
};

Headless::Headless(float scale, ui::Variant variant)
    : variant_(variant),
      stage_(scale, variant, [this] { return now_; }),
      // The null platform always opens.
      platform_(std::move(*null::openPlatform())) {}

Headless::~Headless() = default;

Headless::Driven& Headless::drive(ui::Window& window) {
  if (!driven_ || &driven_->events.window != &window) {
    driven_.reset();
    driven_ = std::make_unique<Driven>(*this, window);
  }
  return *driven_;
}

void Headless::setVariant(ui::Variant variant) {
  variant_ = variant;
  stage_.setVariant(variant);
}

void Headless::setScale(float scale, ui::Window& window) {
  stage_.changeScale(scale, drive(window).surface, window);
}

Loop& Headless::loop(ui::Window& window) { return drive(window).loop; }

null::NullWindow& Headless::surface() { return driven_->surface; }

null::NullPresenter& Headless::presenter() { return driven_->presenter; }

bool Headless::frame(ui::Window& window, ui::Size size) {
  Driven& driven = drive(window);
  driven.surface.resize(size);
  driven.events.dirty = true;
  [[maybe_unused]] const auto turned = driven.loop.turn();
  return driven.loop.frameDue();
}

ui::Canvas Headless::pixels() const {
  ui::Canvas canvas;
  ui::render(drawData(), textures().lookup(), canvas);
  return canvas;
}

bool Headless::click(ui::Window& window, const ui::Button& button, ui::Size size) {
  const ui::Rect area = button.area();
  const float x = area.x + area.width / 2;
  const float y = area.y + area.height / 2;
  window.pointerPressed(x, y, now_);
  window.pointerReleased(x, y, now_);
  return frame(window, size);
}

}  // namespace desktop
