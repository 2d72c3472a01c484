#include "desktop/wayland/wayland_connection.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "fractional-scale-v1-client-protocol.h"
#include "viewporter-client-protocol.h"
#include "xdg-decoration-unstable-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"
#include "xdg-shell-client-protocol.h"

namespace desktop::wayland {
namespace {

// libwayland's last message (it writes them to standard error unless told
// otherwise): the reason a connection failed or broke, in its words.
char lastLibraryMessage[256];

void keepLibraryMessage(const char* format, va_list arguments) {
  std::vsnprintf(lastLibraryMessage, sizeof lastLibraryMessage, format, arguments);
  // One line, without its "error: " and its full stop.
  lastLibraryMessage[std::strcspn(lastLibraryMessage, "\n")] = '\0';
  constexpr std::string_view prefix = "error: ";
  if (std::string_view(lastLibraryMessage).starts_with(prefix)) {
    std::memmove(lastLibraryMessage, lastLibraryMessage + prefix.size(),
                 std::strlen(lastLibraryMessage) - prefix.size() + 1);
  }
  if (const std::size_t length = std::strlen(lastLibraryMessage);
      length > 0 && lastLibraryMessage[length - 1] == '.') {
    lastLibraryMessage[length - 1] = '\0';
  }
}

// The versions we speak; a compositor's older ones are taken as they are.
constexpr std::uint32_t compositorVersion = 4;  // wl_surface.damage_buffer
constexpr std::uint32_t seatVersion = 7;        // keymaps mapped MAP_PRIVATE
constexpr std::uint32_t outputVersion = 2;      // scale
constexpr std::uint32_t dataDeviceVersion = 3;

template <typename T>
T* bind(wl_registry* registry, std::uint32_t name, const wl_interface* interface,
        std::uint32_t offered, std::uint32_t wanted) {
  return static_cast<T*>(wl_registry_bind(registry, name, interface, std::min(offered, wanted)));
}

}  // namespace

struct Connection::Globals {
  static void ping(void*, xdg_wm_base* base, std::uint32_t serial) {
    xdg_wm_base_pong(base, serial);
  }
  static constexpr xdg_wm_base_listener wmBaseListener{.ping = ping};

  static void outputGeometry(void*, wl_output*, std::int32_t, std::int32_t, std::int32_t,
                             std::int32_t, std::int32_t, const char*, const char*, std::int32_t) {}
  static void outputMode(void*, wl_output*, std::uint32_t, std::int32_t, std::int32_t,
                         std::int32_t) {}
  static void outputDone(void* data, wl_output*) {
    auto* self = static_cast<Connection*>(data);
    if (self->onOutputsChanged) self->onOutputsChanged();
  }
  static void outputScale(void* data, wl_output* output, std::int32_t scale) {
    auto* self = static_cast<Connection*>(data);
    for (Output& o : self->outputs_) {
      if (o.output == output) o.scale = std::max(scale, 1);
    }
  }
  static constexpr wl_output_listener outputListener{.geometry = outputGeometry,
                                                     .mode = outputMode,
                                                     .done = outputDone,
                                                     .scale = outputScale,
                                                     .name = nullptr,
                                                     .description = nullptr};

  static void logicalPosition(void*, zxdg_output_v1*, std::int32_t, std::int32_t) {}
  static void logicalSize(void* data, zxdg_output_v1* logical, std::int32_t width,
                          std::int32_t height) {
    auto* self = static_cast<Connection*>(data);
    for (Output& o : self->outputs_) {
      if (o.logical == logical) o.size = {width, height};
    }
  }
  static void logicalDone(void*, zxdg_output_v1*) {}
  static constexpr zxdg_output_v1_listener logicalListener{.logical_position = logicalPosition,
                                                           .logical_size = logicalSize,
                                                           .done = logicalDone,
                                                           .name = nullptr,
                                                           .description = nullptr};

  static void seatCapabilities(void* data, wl_seat*, std::uint32_t capabilities) {
    auto* self = static_cast<Connection*>(data);
    self->capabilities_ = capabilities;
    if (self->onSeatChanged) self->onSeatChanged();
  }
  static void seatName(void*, wl_seat*, const char*) {}
  static constexpr wl_seat_listener seatListener{.capabilities = seatCapabilities,
                                                 .name = seatName};

  static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                     std::uint32_t version) {
    auto* self = static_cast<Connection*>(data);
    const std::string_view is(interface);
    if (is == wl_compositor_interface.name && !self->compositor_) {
      self->compositor_ =
          bind<wl_compositor>(registry, name, &wl_compositor_interface, version, compositorVersion);
    } else if (is == wl_shm_interface.name && !self->shm_) {
      self->shm_ = bind<wl_shm>(registry, name, &wl_shm_interface, version, 1);
    } else if (is == xdg_wm_base_interface.name && !self->wmBase_) {
      self->wmBase_ = bind<xdg_wm_base>(registry, name, &xdg_wm_base_interface, version, 1);
      xdg_wm_base_add_listener(self->wmBase_, &wmBaseListener, self);
    } else if (is == wl_seat_interface.name && !self->seat_) {
      self->seat_ = bind<wl_seat>(registry, name, &wl_seat_interface, version, seatVersion);
      self->seatName_ = name;
      wl_seat_add_listener(self->seat_, &seatListener, self);
    } else if (is == wl_output_interface.name) {
      auto* output = bind<wl_output>(registry, name, &wl_output_interface, version, outputVersion);
      self->outputs_.push_back(
          {.output = output, .name = name, .scale = 1, .logical = nullptr, .size = {}});
      wl_output_add_listener(output, &outputListener, self);
      self->followLogicalSize(self->outputs_.back());
    } else if (is == wl_data_device_manager_interface.name && !self->dataDeviceManager_) {
      self->dataDeviceManager_ = bind<wl_data_device_manager>(
          registry, name, &wl_data_device_manager_interface, version, dataDeviceVersion);
    } else if (is == zxdg_decoration_manager_v1_interface.name && !self->decorations_) {
      self->decorations_ = bind<zxdg_decoration_manager_v1>(
          registry, name, &zxdg_decoration_manager_v1_interface, version, 1);
    } else if (is == wp_viewporter_interface.name && !self->viewporter_) {
      self->viewporter_ = bind<wp_viewporter>(registry, name, &wp_viewporter_interface, version, 1);
    } else if (is == wp_fractional_scale_manager_v1_interface.name && !self->fractional_) {
      self->fractional_ = bind<wp_fractional_scale_manager_v1>(
          registry, name, &wp_fractional_scale_manager_v1_interface, version, 1);
    } else if (is == zxdg_output_manager_v1_interface.name && !self->outputManager_) {
      self->outputManager_ = bind<zxdg_output_manager_v1>(
          registry, name, &zxdg_output_manager_v1_interface, version, 1);
      for (Output& o : self->outputs_) self->followLogicalSize(o);
    }
  }

  static void globalRemove(void* data, wl_registry*, std::uint32_t name) {
    auto* self = static_cast<Connection*>(data);
    // An output unplugged; a seat going is left alone (its objects stay
    // inert until the connection ends).
    const auto gone = std::ranges::find(self->outputs_, name, &Output::name);
    if (gone == self->outputs_.end()) return;
    if (gone->logical) zxdg_output_v1_destroy(gone->logical);
    if (wl_output_get_version(gone->output) >= WL_OUTPUT_RELEASE_SINCE_VERSION) {
      wl_output_release(gone->output);
    } else {
      wl_output_destroy(gone->output);
    }
    self->outputs_.erase(gone);
    if (self->onOutputsChanged) self->onOutputsChanged();
  }
  static constexpr wl_registry_listener registryListener{.global = global,
                                                         .global_remove = globalRemove};
};

std::expected<std::shared_ptr<Connection>, std::string> Connection::open() {
  wl_log_set_handler_client(keepLibraryMessage);
  std::shared_ptr<Connection> c(new Connection);
  c->display_ = wl_display_connect(nullptr);
  if (!c->display_) {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    if (!name && !std::getenv("WAYLAND_SOCKET")) {
      return std::unexpected("no Wayland compositor: WAYLAND_DISPLAY is not set");
    }
    const int error = errno;
    return std::unexpected(std::string("no Wayland compositor at ") +
                           (name ? name : "WAYLAND_SOCKET") + ": " +
                           (lastLibraryMessage[0] ? lastLibraryMessage : std::strerror(error)));
  }
  c->registry_ = wl_display_get_registry(c->display_);
  wl_registry_add_listener(c->registry_, &Globals::registryListener, c.get());
  // The globals, then the first events of those bound (bounded by the
  // compositor: a local socket that answers, or breaks).
  for (int trip = 0; trip < 2; ++trip) {
    if (wl_display_roundtrip(c->display_) < 0) return std::unexpected(c->lostReason());
  }
  if (!c->compositor_ || !c->shm_ || !c->wmBase_) {
    return std::unexpected("the Wayland compositor offers no wl_compositor, wl_shm or xdg_wm_base");
  }
  return c;
}

Connection::~Connection() {
  if (!display_) return;
  for (const Output& o : outputs_) {
    if (o.logical) zxdg_output_v1_destroy(o.logical);
    wl_output_destroy(o.output);
  }
  if (outputManager_) zxdg_output_manager_v1_destroy(outputManager_);
  if (fractional_) wp_fractional_scale_manager_v1_destroy(fractional_);
  if (viewporter_) wp_viewporter_destroy(viewporter_);
  if (decorations_) zxdg_decoration_manager_v1_destroy(decorations_);
  if (dataDeviceManager_) wl_data_device_manager_destroy(dataDeviceManager_);
  if (seat_) {
    if (wl_seat_get_version(seat_) >= WL_SEAT_RELEASE_SINCE_VERSION) {
      wl_seat_release(seat_);
    } else {
      wl_seat_destroy(seat_);
    }
  }
  if (wmBase_) xdg_wm_base_destroy(wmBase_);
  if (shm_) wl_shm_destroy(shm_);
  if (compositor_) wl_compositor_destroy(compositor_);
  if (registry_) wl_registry_destroy(registry_);
  // Sends what is left (the destroys) if the socket takes it now.
  wl_display_flush(display_);
  wl_display_disconnect(display_);
}

bool Connection::hasOutput(const wl_output* output) const {
  return std::ranges::find(outputs_, output, &Output::output) != outputs_.end();
}

std::int32_t Connection::scaleOf(const wl_output* output) const {
  const auto found = std::ranges::find(outputs_, output, &Output::output);
  return found == outputs_.end() ? 1 : found->scale;
}

std::int32_t Connection::largestScale() const {
  std::int32_t largest = 1;
  for (const Output& o : outputs_) largest = std::max(largest, o.scale);
  return largest;
}

std::vector<LogicalSize> Connection::logicalSizes() const {
  std::vector<LogicalSize> sizes;
  for (const Output& o : outputs_) sizes.push_back(o.size);
  return sizes;
}

void Connection::followLogicalSize(Output& output) {
  if (!outputManager_ || output.logical) return;
  output.logical = zxdg_output_manager_v1_get_xdg_output(outputManager_, output.output);
  if (output.logical) zxdg_output_v1_add_listener(output.logical, &Globals::logicalListener, this);
}

std::expected<Connection::Waited, std::string> Connection::wait(wl_event_queue* queue,
                                                                std::chrono::milliseconds limit,
                                                                std::span<const int> watch,
                                                                const Woke& woke) {
  std::vector<pollfd> watched;
  for (const int fd : watch) watched.push_back({fd, POLLIN, 0});
  const auto read = readQueue(display_, queue, limit, watched, nullptr, woke);
  if (!read && read.error().lost) return std::unexpected(lostReason());
  if (!read) {
    return std::unexpected("lost the Wayland display: poll failed: " +
                           std::string(std::strerror(read.error().error)));
  }
  Waited waited{.dispatched = read->dispatched};
  for (const pollfd& fd : watched) waited.watched = waited.watched || (fd.revents & POLLIN);
  return waited;
}

std::string Connection::lostReason() const {
  std::string reason = "lost the Wayland display: ";
  const int error = wl_display_get_error(display_);
  if (error == EPROTO) {
    const wl_interface* interface = nullptr;
    std::uint32_t id = 0;
    const std::uint32_t code = wl_display_get_protocol_error(display_, &interface, &id);
    return reason + "the compositor ended the connection (protocol error " + std::to_string(code) +
           " on " + (interface ? interface->name : "an object") + ")";
  }
  if (error == 0 || error == EPIPE || error == ECONNRESET) {
    return reason + "the connection to the compositor broke";
  }
  return reason + std::strerror(error);
}

}  // namespace desktop::wayland
