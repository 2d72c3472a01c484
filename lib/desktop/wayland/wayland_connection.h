// The process's one connection to a Wayland compositor: the display, the
// globals the platform binds (compositor, shm, xdg_wm_base, the first
// seat, the outputs with their scales, and where offered the data device
// manager, server-side decorations, the viewporter, fractional scale and
// the outputs' logical sizes (xdg-output)), and the bounded wait on the
// display's descriptor that the window and the presenter both use.
//
// It is shared (std::shared_ptr): the platform, its window and presenter
// hold it, and so may the clipboard, which can outlive them all (platform.h)
// and which must speak on this very connection: a selection is set with the
// serial of an input event that this client received.
//
// What a clipboard reads here, and where it comes from:
//   display()             the wl_display
//   seat()                the wl_seat bound (version up to 7), or null
//   dataDeviceManager()   wl_data_device_manager (version up to 3), or null
//   latestInputSerial()   the serial of the latest key, button, or keyboard
//                         or pointer enter event of our surface; 0 before any;
//                         from any thread
//   keyboardFocused()     whether our surface has the keyboard focus now
//                         (false once the window has gone); the same flag,
//                         shared, for another thread: keyboardFocusFlag()
// Objects made on the default queue are dispatched by the window's
// dispatch() while the window exists; a clipboard that needs its events
// at other times (after the window went, or from a thread of its own)
// makes a wl_event_queue of its own and reads it with readQueue().
//
// Thread: main thread only; none of it is safe from another thread, except
// latestInputSerial() and the focus flag, and what libwayland itself allows
// (wl_display_* on a queue of one's own).
// Nothing here writes to standard error: libwayland's own messages are
// kept, and the last one goes into the reason a connection broke.
#pragma once

#include <wayland-client.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "desktop/wayland/wayland_scale.h"
#include "desktop/wayland/wayland_read.h"

struct xdg_wm_base;
struct zxdg_decoration_manager_v1;
struct wp_viewporter;
struct wp_fractional_scale_manager_v1;
struct zxdg_output_manager_v1;
struct zxdg_output_v1;

namespace desktop::wayland {

class Connection {
 public:
  // Connects where WAYLAND_DISPLAY (or WAYLAND_SOCKET) says, as libwayland
  // does (its default, wayland-0 in XDG_RUNTIME_DIR, when it says nothing),
  // and binds the globals: the connection, or why there is none (no
  // compositor accepted it, or it lacks wl_compositor, wl_shm or
  // xdg_wm_base). Two round trips: the globals, then what they tell first
  // (the outputs' scales and logical sizes, the seat's capabilities).
  [[nodiscard]] static std::expected<std::shared_ptr<Connection>, std::string> open();

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Destroys the globals and disconnects.
  ~Connection();

  [[nodiscard]] wl_display* display() const { return display_; }
  [[nodiscard]] wl_compositor* compositor() const { return compositor_; }
  [[nodiscard]] wl_shm* shm() const { return shm_; }
  [[nodiscard]] xdg_wm_base* wmBase() const { return wmBase_; }
  [[nodiscard]] wl_seat* seat() const { return seat_; }
  [[nodiscard]] wl_data_device_manager* dataDeviceManager() const { return dataDeviceManager_; }
  [[nodiscard]] zxdg_decoration_manager_v1* decorationManager() const { return decorations_; }
  [[nodiscard]] wp_viewporter* viewporter() const { return viewporter_; }
  [[nodiscard]] wp_fractional_scale_manager_v1* fractionalScale() const { return fractional_; }

  // The seat's capabilities (WL_SEAT_CAPABILITY_*), as last announced.
  [[nodiscard]] std::uint32_t seatCapabilities() const { return capabilities_; }
  // Called when the seat's capabilities change (the window takes its
  // keyboard and pointer there), and when an output's scale changes or an
  // output goes; one of each, set by the window.
  std::function<void()> onSeatChanged;
  std::function<void()> onOutputsChanged;

  // Whether `output` is one of the outputs bound now.
  [[nodiscard]] bool hasOutput(const wl_output* output) const;
  // The integer scale of `output` (1 when it is not one of ours).
  [[nodiscard]] std::int32_t scaleOf(const wl_output* output) const;
  // The largest scale of any output, 1 without outputs.
  [[nodiscard]] std::int32_t largestScale() const;
  // Each output's size in coordinates; all 0 where the compositor offers
  // no xdg-output.
  [[nodiscard]] std::vector<LogicalSize> logicalSizes() const;

  // For a clipboard: see the top of this file.
  [[nodiscard]] std::uint32_t latestInputSerial() const {
    return serial_.load(std::memory_order_relaxed);
  }
  [[nodiscard]] bool keyboardFocused() const { return keyboardFocused_->load(); }
  // The same flag for the clipboard's own thread, which reads it there.
  [[nodiscard]] std::shared_ptr<const std::atomic<bool>> keyboardFocusFlag() const {
    return keyboardFocused_;
  }
  // Kept by the window's input handlers.
  void noteSerial(std::uint32_t serial) { serial_.store(serial, std::memory_order_relaxed); }
  void noteKeyboardFocus(bool focused) { keyboardFocused_->store(focused); }

  // What one wait saw.
  struct Waited {
    bool dispatched = false;  // events of the queue were handed to their listeners
    bool watched = false;     // a descriptor of `watch` is readable
  };
  // readQueue() (wayland_read.h) on this display, watching `watch` for
  // input. An error, the line to say, when the connection is broken or the
  // wait failed.
  [[nodiscard]] std::expected<Waited, std::string> wait(wl_event_queue* queue,
                                                        std::chrono::milliseconds limit,
                                                        std::span<const int> watch = {},
                                                        const Woke& woke = {});
  // Why the connection is broken, as one line: "lost the Wayland display:
  // ..." with the compositor's protocol error or the system's reason.
  [[nodiscard]] std::string lostReason() const;

  // Listener entry points (libwayland calls them through C function
  // pointers); not for other callers.
  struct Globals;

 private:
  Connection() = default;

  struct Output {
    wl_output* output = nullptr;
    std::uint32_t name = 0;
    std::int32_t scale = 1;
    zxdg_output_v1* logical = nullptr;  // where the compositor offers xdg-output
    LogicalSize size;
  };
  // Asks for `output`'s logical size, once both it and the manager are bound.
  void followLogicalSize(Output& output);

  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_compositor* compositor_ = nullptr;
  wl_shm* shm_ = nullptr;
  xdg_wm_base* wmBase_ = nullptr;
  wl_seat* seat_ = nullptr;
  std::uint32_t seatName_ = 0;
  wl_data_device_manager* dataDeviceManager_ = nullptr;
  zxdg_decoration_manager_v1* decorations_ = nullptr;
  wp_viewporter* viewporter_ = nullptr;
  wp_fractional_scale_manager_v1* fractional_ = nullptr;
  zxdg_output_manager_v1* outputManager_ = nullptr;
  std::vector<Output> outputs_;
  std::uint32_t capabilities_ = 0;
  std::atomic<std::uint32_t> serial_{0};
  std::shared_ptr<std::atomic<bool>> keyboardFocused_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace desktop::wayland
