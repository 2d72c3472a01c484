#include "desktop/wayland/wayland_platform.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "desktop/wayland/wayland_clipboard.h"
#include "desktop/wayland/wayland_connection.h"
#include "desktop/wayland/wayland_input.h"
#include "desktop/wayland/wayland_present.h"
#include "desktop/wayland/wayland_scale.h"
#include "process/last_line.h"
#include "ui/titlebar.h"
#include "fractional-scale-v1-client-protocol.h"
#include "viewporter-client-protocol.h"
#include "xdg-decoration-unstable-v1-client-protocol.h"
#include "xdg-shell-client-protocol.h"

namespace desktop::wayland {
namespace {

// How long show() waits for the compositor's first configure, before
// which nothing may be drawn; a compositor that answers nothing for this
// long is taken as lost.
constexpr std::chrono::milliseconds configureLimit = WaylandPresenter::stallLimit;

class WaylandWindow final : public PlatformWindow {
 public:
  WaylandWindow(std::shared_ptr<Connection> connection, Events& events)
      : connection_(std::move(connection)), events_(events) {}
  WaylandWindow(const WaylandWindow&) = delete;
  WaylandWindow& operator=(const WaylandWindow&) = delete;

  ~WaylandWindow() override {
    connection_->onOutputsChanged = nullptr;
    connection_->onSeatChanged = nullptr;
    input_.reset();
    if (fractionalScale_) wp_fractional_scale_v1_destroy(fractionalScale_);
    if (state_.viewport) wp_viewport_destroy(state_.viewport);
    if (decoration_) zxdg_toplevel_decoration_v1_destroy(decoration_);
    if (toplevel_) xdg_toplevel_destroy(toplevel_);
    if (xdgSurface_) xdg_surface_destroy(xdgSurface_);
    if (state_.surface) wl_surface_destroy(state_.surface);
    if (wakeFd_ >= 0) close(wakeFd_);
    // The window goes from the screen now, not when the connection ends.
    wl_display_flush(connection_->display());
  }

  // The surface and its roles; an error when the compositor or the system
  // refuses one.
  std::expected<void, std::string> make(const WindowRequest& request) {
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) return std::unexpected("cannot make the window's wake-up descriptor");
    wl_surface* surface = wl_compositor_create_surface(connection_->compositor());
    if (!surface) return std::unexpected("the compositor made no surface");
    state_.surface = surface;
    wl_surface_add_listener(surface, &surfaceListener, this);
    xdgSurface_ = xdg_wm_base_get_xdg_surface(connection_->wmBase(), surface);
    xdg_surface_add_listener(xdgSurface_, &xdgSurfaceListener, this);
    toplevel_ = xdg_surface_get_toplevel(xdgSurface_);
    xdg_toplevel_add_listener(toplevel_, &toplevelListener, this);
    title_ = request.title;
    xdg_toplevel_set_title(toplevel_, title_.c_str());
    xdg_toplevel_set_app_id(toplevel_,
                            request.className.empty() ? "quillet" : request.className.c_str());
    if (connection_->decorationManager()) {
      decoration_ = zxdg_decoration_manager_v1_get_toplevel_decoration(
          connection_->decorationManager(), toplevel_);
      zxdg_toplevel_decoration_v1_add_listener(decoration_, &decorationListener, this);
      zxdg_toplevel_decoration_v1_set_mode(decoration_,
                                           ZXDG_TOPLEVEL_DECORATION_V1_MODE_SERVER_SIDE);
    }
    if (connection_->viewporter() && connection_->fractionalScale()) {
      state_.viewport = wp_viewporter_get_viewport(connection_->viewporter(), surface);
      fractionalScale_ = wp_fractional_scale_manager_v1_get_fractional_scale(
          connection_->fractionalScale(), surface);
      wp_fractional_scale_v1_add_listener(fractionalScale_, &fractionalListener, this);
    }
    // Until the compositor says where the surface is, the scale the
    // request's size was laid out at.
    state_.bufferScale = connection_->largestScale();
    const float scale = pixelsPerCoordinate();
    desiredWidth_ = static_cast<int>(std::ceil(request.size.width / scale));
    desiredHeight_ = static_cast<int>(std::ceil(request.size.height / scale));
    state_.width = desiredWidth_;
    state_.height = desiredHeight_;
    // Our own title bar until the compositor says it draws one.
    state_.top = ui::titleBarHeight;
    input_ = std::make_unique<Input>(
        connection_, surface, events_, [this] { return pixelsPerCoordinate(); },
        [this] { return state_.top; },
        [this](const Input::TopEvent& event) { onTitleBar(event); },
        [this](bool focused) {
          active_ = focused;
          events_.damaged();
        });
    input_->setCursorScale(cursorScale());
    connection_->onSeatChanged = [this] { input_->followSeat(); };
    connection_->onOutputsChanged = [this] { followScale(); };
    // Before the first commit, so before the surface can have the keyboard
    // focus (ClipboardDevice in wayland_clipboard.h).
    clipboardDevice_ = ClipboardDevice::make(connection_->display(), connection_->seat(),
                                             connection_->dataDeviceManager());
    return {};
  }

  // The first commit, without a buffer, asks for the first configure;
  // frames may be attached only after it.
  void show() override {
    wl_surface_commit(state_.surface);
    const auto until = ui::Clock::now() + configureLimit;
    while (!state_.configured) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - ui::Clock::now());
      if (left.count() <= 0) {
        process::endWithLine(
            "lost the Wayland display: the compositor did not configure the window");
      }
      if (auto waited = connection_->wait(nullptr, left); !waited) {
        process::endWithLine(waited.error());
      }
    }
  }

  void dispatch(std::chrono::milliseconds limit) override {
    const auto until = ui::Clock::now() + std::max(limit, std::chrono::milliseconds(0));
    const int watch[] = {wakeFd_};
    for (;;) {
      auto now = ui::Clock::now();
      auto wakeAt = until;
      if (const auto repeat = input_->nextRepeat()) wakeAt = std::min(wakeAt, *repeat);
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          std::max(wakeAt - now, ui::Clock::duration::zero()));
      // What wakes a wait that blocked came after the dispatch began: its
      // untrusted times fall back to when it woke, not to the end of the
      // dispatch before.
      const auto waited = connection_->wait(nullptr, left, watch,
                                            [this](auto woke) { input_->dispatchEnded(woke); });
      if (!waited) process::endWithLine(waited.error());
      now = ui::Clock::now();
      const bool repeated = input_->nextRepeat() && *input_->nextRepeat() <= now;
      input_->repeatDue(now);
      if (waited->watched) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t drained = read(wakeFd_, &count, sizeof count);
      }
      if (waited->watched || waited->dispatched || repeated || now >= until) break;
    }
    input_->dispatchEnded(ui::Clock::now());
  }

  void wake() override {
    const std::uint64_t one = 1;
    // The counter takes far more than the wake-ups between two dispatches.
    [[maybe_unused]] const ssize_t written = write(wakeFd_, &one, sizeof one);
  }

  [[nodiscard]] ui::Size framebufferSize() const override {
    const float scale = pixelsPerCoordinate();
    return {static_cast<float>(pixelsAt(state_.width, scale)),
            static_cast<float>(pixelsAt(state_.height, scale))};
  }

  [[nodiscard]] ui::Size size() const override {
    return {static_cast<float>(state_.width), static_cast<float>(state_.height)};
  }

  // The compositor decides the size while it configures one (tiled,
  // maximised); ours counts while it leaves the size to us.
  void resize(int width, int height) override {
    desiredWidth_ = std::max(width, minimumWidth_);
    desiredHeight_ = std::max(height, minimumHeight_);
    if (compositorSized_) return;
    if (state_.width == desiredWidth_ && state_.height == desiredHeight_) return;
    state_.width = desiredWidth_;
    state_.height = desiredHeight_;
    events_.damaged();
  }

  [[nodiscard]] float pixelsPerCoordinate() const override {
    return drawingScale(state_.bufferScale, state_.viewport ? state_.preferred : std::nullopt);
  }

  // Double-buffered state: it takes effect with the next frame's commit.
  // The compositor's sizes are the whole surface's, our title bar with it.
  void setMinimumSize(int width, int height) override {
    minimumWidth_ = width;
    minimumHeight_ = height;
    xdg_toplevel_set_min_size(toplevel_, width, height + state_.top);
  }

  [[nodiscard]] ui::Placement placement() const override {
    return {0,
            0,
            static_cast<float>(state_.width),
            static_cast<float>(state_.height),
            pixelsPerCoordinate(),
            input_->keyboardFocused()};
  }

  [[nodiscard]] std::optional<ui::TitleBar> ownTitleBar() const override {
    if (state_.top <= 0) return std::nullopt;
    return ui::TitleBar{.title = title_,
                        .rows = state_.topRows(),
                        .active = active_,
                        .hovered = hovered_,
                        .closePressed = closePressed_};
  }

  [[nodiscard]] std::expected<std::unique_ptr<Presenter>, std::string> makePresenter() override {
    return WaylandPresenter::open(connection_, state_);
  }

  // Ours, on this connection (wayland_clipboard.h), which it keeps alive
  // as long as it lives.
  [[nodiscard]] std::expected<std::unique_ptr<ui::Clipboard>, std::string> makeClipboard()
      override {
    const Connection* connection = connection_.get();
    ClipboardSeat seat{connection_,
                       connection->display(),
                       connection->seat(),
                       connection->dataDeviceManager(),
                       [connection]() -> std::optional<std::uint32_t> {
                         const std::uint32_t serial = connection->latestInputSerial();
                         if (serial == 0) return std::nullopt;
                         return serial;
                       },
                       connection->keyboardFocusFlag()};
    if (!clipboardDevice_) return std::unexpected(clipboardDevice_.error());
    auto clipboard = WaylandClipboard::open(std::move(seat), std::move(*clipboardDevice_));
    clipboardDevice_ = std::unexpected("the clipboard is made once");
    return clipboard;
  }

 private:
  // Our own title bar, as desktops' title bars behave (ui::TitleBarGesture):
  // a drag moves the window, a double click maximises it or puts it back,
  // a right press opens the compositor's window menu, a press and release
  // on the close button close the window as the compositor's close would.
  // The close button shows where the pointer is.
  void onTitleBar(const Input::TopEvent& event) {
    using Kind = Input::TopEvent::Kind;
    using Ask = ui::TitleBarGesture::Ask;
    const ui::TitleBarPart on =
        event.kind == Kind::gone
            ? ui::TitleBarPart::none
            : ui::titleBarPart(event.x, event.y, static_cast<float>(state_.width),
                               static_cast<float>(ui::titleBarHeight));
    if (on != hovered_) {
      hovered_ = on;
      events_.damaged();
    }
    wl_seat* seat = connection_->seat();
    Ask ask = Ask::nothing;
    switch (event.kind) {
      case Kind::moved:
        ask = gesture_.moved(event.x, event.y);
        break;
      case Kind::gone:
        gesture_.forget();
        closePressed_ = false;
        break;
      case Kind::menu:
        gesture_.forget();
        if (seat) {
          xdg_toplevel_show_window_menu(toplevel_, seat, event.serial,
                                        static_cast<std::int32_t>(event.x),
                                        static_cast<std::int32_t>(event.y));
        }
        break;
      case Kind::released:
        gesture_.released();
        if (on == ui::TitleBarPart::close && closePressed_) events_.closeRequested();
        if (closePressed_) events_.damaged();
        closePressed_ = false;
        break;
      case Kind::pressed:
        closePressed_ = on == ui::TitleBarPart::close;
        if (closePressed_) {
          gesture_.forget();
          events_.damaged();
          break;
        }
        pressSerial_ = event.serial;
        ask = gesture_.pressed(event.time, event.x, event.y);
        break;
    }
    if (ask == Ask::move && seat) xdg_toplevel_move(toplevel_, seat, pressSerial_);
    if (ask == Ask::toggleMaximised) {
      if (maximized_) {
        xdg_toplevel_unset_maximized(toplevel_);
      } else {
        xdg_toplevel_set_maximized(toplevel_);
      }
    }
  }

  [[nodiscard]] int cursorScale() const {
    return static_cast<int>(std::ceil(pixelsPerCoordinate()));
  }

  // The scale among the outputs the surface is on, followed at once.
  void followScale() {
    std::erase_if(outputsOn_, [this](const wl_output* o) { return !connection_->hasOutput(o); });
    std::vector<std::int32_t> scales;
    for (const wl_output* o : outputsOn_) scales.push_back(connection_->scaleOf(o));
    const float before = pixelsPerCoordinate();
    state_.bufferScale = bufferScale(scales, connection_->largestScale());
    const float after = pixelsPerCoordinate();
    if (after == before) return;
    input_->setCursorScale(cursorScale());
    events_.scaleReported(after);
    events_.damaged();
  }

  static void enter(void* data, wl_surface*, wl_output* output) {
    auto* self = static_cast<WaylandWindow*>(data);
    self->outputsOn_.push_back(output);
    self->followScale();
  }
  static void leave(void* data, wl_surface*, wl_output* output) {
    auto* self = static_cast<WaylandWindow*>(data);
    std::erase(self->outputsOn_, output);
    self->followScale();
  }
  static constexpr wl_surface_listener surfaceListener{.enter = enter, .leave = leave};

  static void configureSurface(void* data, xdg_surface* surface, std::uint32_t serial) {
    auto* self = static_cast<WaylandWindow*>(data);
    xdg_surface_ack_configure(surface, serial);
    const bool sized = self->pendingWidth_ > 0 && self->pendingHeight_ > self->state_.top;
    self->compositorSized_ = sized;
    const int width =
        sized ? std::max(self->pendingWidth_, self->minimumWidth_) : self->desiredWidth_;
    const int height = sized
                           ? std::max(self->pendingHeight_ - self->state_.top, self->minimumHeight_)
                           : self->desiredHeight_;
    self->state_.width = width;
    self->state_.height = height;
    self->state_.configured = true;
    // Every configure is answered with a commit: the next frame.
    self->events_.damaged();
  }
  static constexpr xdg_surface_listener xdgSurfaceListener{.configure = configureSurface};

  static void configureToplevel(void* data, xdg_toplevel*, std::int32_t width, std::int32_t height,
                                wl_array* states) {
    auto* self = static_cast<WaylandWindow*>(data);
    self->pendingWidth_ = width;
    self->pendingHeight_ = height;
    const std::span<const std::uint32_t> listed(static_cast<const std::uint32_t*>(states->data),
                                                states->size / sizeof(std::uint32_t));
    self->maximized_ = std::ranges::find(listed, XDG_TOPLEVEL_STATE_MAXIMIZED) != listed.end();
  }
  static void closeToplevel(void* data, xdg_toplevel*) {
    static_cast<WaylandWindow*>(data)->events_.closeRequested();
  }
  static void bounds(void*, xdg_toplevel*, std::int32_t, std::int32_t) {}
  static void capabilities(void*, xdg_toplevel*, wl_array*) {}
  static constexpr xdg_toplevel_listener toplevelListener{.configure = configureToplevel,
                                                          .close = closeToplevel,
                                                          .configure_bounds = bounds,
                                                          .wm_capabilities = capabilities};

  // The mode the compositor chose: with client-side ones, our own title
  // bar.
  static void decorationMode(void* data, zxdg_toplevel_decoration_v1*, std::uint32_t mode) {
    auto* self = static_cast<WaylandWindow*>(data);
    const int top = mode == ZXDG_TOPLEVEL_DECORATION_V1_MODE_SERVER_SIDE ? 0 : ui::titleBarHeight;
    if (top == self->state_.top) return;
    self->state_.top = top;
    self->setMinimumSize(self->minimumWidth_, self->minimumHeight_);
    self->events_.damaged();
  }
  static constexpr zxdg_toplevel_decoration_v1_listener decorationListener{.configure =
                                                                               decorationMode};

  static void preferredScale(void* data, wp_fractional_scale_v1*, std::uint32_t scale) {
    auto* self = static_cast<WaylandWindow*>(data);
    const float before = self->pixelsPerCoordinate();
    self->state_.preferred = scale;
    const float after = self->pixelsPerCoordinate();
    if (after == before) return;
    self->input_->setCursorScale(self->cursorScale());
    self->events_.scaleReported(after);
    self->events_.damaged();
  }
  static constexpr wp_fractional_scale_v1_listener fractionalListener{.preferred_scale =
                                                                          preferredScale};

  std::shared_ptr<Connection> connection_;
  Events& events_;
  SurfaceState state_;
  xdg_surface* xdgSurface_ = nullptr;
  xdg_toplevel* toplevel_ = nullptr;
  zxdg_toplevel_decoration_v1* decoration_ = nullptr;
  wp_fractional_scale_v1* fractionalScale_ = nullptr;
  std::unique_ptr<Input> input_;
  // Made with the window, until the clipboard takes it.
  std::expected<ClipboardDevice, std::string> clipboardDevice_ =
      std::unexpected("the window has not been made");
  std::vector<wl_output*> outputsOn_;
  int wakeFd_ = -1;
  int desiredWidth_ = 0;  // coordinates: ours, for when the compositor leaves it to us
  int desiredHeight_ = 0;
  int minimumWidth_ = 0;
  int minimumHeight_ = 0;
  int pendingWidth_ = 0;  // the toplevel's configure, until the surface's
  int pendingHeight_ = 0;
  bool compositorSized_ = false;
  bool closePressed_ = false;  // the left button went down on our close button
  bool maximized_ = false;     // as the compositor's latest configure says
  bool active_ = false;        // the window has the keyboard focus (our bar shows it)
  ui::TitleBarPart hovered_ = ui::TitleBarPart::none;  // of our own title bar
  ui::TitleBarGesture gesture_;
  std::uint32_t pressSerial_ = 0;  // of the left press on the bar a move would follow
  std::string title_;
};

class WaylandPlatform final : public Platform {
 public:
  explicit WaylandPlatform(std::shared_ptr<Connection> connection)
      : connection_(std::move(connection)) {}

  [[nodiscard]] float contentScale() const override {
    return static_cast<float>(connection_->largestScale());
  }

  [[nodiscard]] std::expected<std::unique_ptr<PlatformWindow>, std::string> openWindow(
      const WindowRequest& request, Events& events) override {
    auto window = std::make_unique<WaylandWindow>(connection_, events);
    if (auto made = window->make(request); !made) return std::unexpected(made.error());
    return window;
  }

 private:
  std::shared_ptr<Connection> connection_;
};

}  // namespace

std::expected<std::unique_ptr<Platform>, std::string> openPlatform() {
  auto connection = Connection::open();
  if (!connection) return std::unexpected(connection.error());
  return std::make_unique<WaylandPlatform>(std::move(*connection));
}

}  // namespace desktop::wayland
