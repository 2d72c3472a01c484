#include "desktop/wayland/wayland_present.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <utility>

#include "desktop/wayland/wayland_buffers.h"
#include "desktop/wayland/wayland_scale.h"
#include "viewporter-client-protocol.h"

namespace desktop::wayland {
namespace {

constexpr const char* stalled = "lost the Wayland display: it no longer takes the frames";
constexpr const char* noMemory = "no memory for the window's frames";

std::size_t pageSize() {
  static const long size = sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<std::size_t>(size) : 4096;
}

// One buffer the compositor reads from: a sealed memfd, mapped, with its
// pool and wl_buffer of one size.
struct Slot {
  std::uint8_t* base = nullptr;
  std::size_t bytes = 0;
  int width = 0;
  int height = 0;
  wl_shm_pool* pool = nullptr;
  wl_buffer* buffer = nullptr;
  bool goes = false;  // given back at the compositor's release (on the default queue)

  [[nodiscard]] std::uint32_t* pixels() const { return reinterpret_cast<std::uint32_t*>(base); }

  void zero() {
    if (base) explicit_bzero(base, bytes);
  }

  // Only while the compositor does not hold it.
  void release() {
    if (buffer) wl_buffer_destroy(buffer);
    if (pool) wl_shm_pool_destroy(pool);
    buffer = nullptr;
    pool = nullptr;
    if (base) {
      explicit_bzero(base, bytes);
      [[maybe_unused]] const int unmapped = munmap(base, bytes);  // only fails for a bad range
    }
    base = nullptr;
    bytes = 0;
    width = height = 0;
    goes = false;
  }
};

}  // namespace

float SurfaceState::scale() const {
  return drawingScale(bufferScale, viewport ? preferred : std::nullopt);
}

int SurfaceState::topRows() const {
  if (top <= 0) return 0;
  return pixelsAt(height + top, scale()) - pixelsAt(height, scale());
}

struct WaylandPresenter::Buffers {
  std::shared_ptr<Connection> connection;
  const SurfaceState& surface;
  wl_event_queue* queue = nullptr;
  // Our queue's views of the objects our requests start from.
  wl_shm* shm = nullptr;
  wl_surface* surfaceOnQueue = nullptr;
  wl_display* displayOnQueue = nullptr;

  std::array<Slot, BufferSlots::count> slots;
  BufferSlots rule;
  wl_callback* frameCallback = nullptr;  // of the last commit, until it is done
  wl_callback* sync = nullptr;           // after the last commit, until answered
  int committedScale = 1;
  bool wholeNext = true;  // the next frame is damaged whole

  // What a frame is put with besides its own pixels (our title bar's rows
  // among them, where there is one): its size and the surface's scale or
  // viewport.
  struct Put {
    ui::FrameSize frame;
    int bufferScale = 1;
    int destinationWidth = 0;  // the viewport's, where there is one
    int destinationHeight = 0;
    bool operator==(const Put& other) const {
      return frame.width == other.frame.width && frame.height == other.frame.height &&
             bufferScale == other.bufferScale && destinationWidth == other.destinationWidth &&
             destinationHeight == other.destinationHeight;
    }
  };
  std::optional<Put> shownPut;  // of the frame committed last

  [[nodiscard]] Put putFor(ui::FrameSize frame) const {
    Put put{.frame = frame, .bufferScale = surface.viewport ? 1 : surface.bufferScale};
    if (surface.viewport) {
      put.destinationWidth = surface.width;
      put.destinationHeight = surface.height + surface.top;
    }
    return put;
  }

  int interruptFd = -1;
  std::atomic<bool> interrupted{false};
  bool broken = false;

  Buffers(std::shared_ptr<Connection> c, const SurfaceState& s)
      : connection(std::move(c)), surface(s) {}

  ~Buffers() {
    if (frameCallback) wl_callback_destroy(frameCallback);
    if (sync) wl_callback_destroy(sync);
    // The compositor keeps its own mapping until it lets go; ours goes
    // zeroed.
    for (Slot& slot : slots) slot.release();
    if (shm) wl_proxy_wrapper_destroy(shm);
    if (surfaceOnQueue) wl_proxy_wrapper_destroy(surfaceOnQueue);
    if (displayOnQueue) wl_proxy_wrapper_destroy(displayOnQueue);
    if (queue) wl_event_queue_destroy(queue);
    if (interruptFd >= 0) close(interruptFd);
  }

  static void bufferReleased(void* data, wl_buffer* buffer) {
    auto* self = static_cast<Buffers*>(data);
    for (std::size_t i = 0; i < self->slots.size(); ++i) {
      if (self->slots[i].buffer != buffer) continue;
      self->rule.released(i);
      if (self->slots[i].goes) {
        self->slots[i].release();
        self->rule.emptied(i);
      }
      return;
    }
  }
  static constexpr wl_buffer_listener bufferListener{.release = bufferReleased};

  static void callbackDone(void* data, wl_callback* callback, std::uint32_t) {
    auto* self = static_cast<Buffers*>(data);
    if (callback == self->frameCallback) self->frameCallback = nullptr;
    if (callback == self->sync) self->sync = nullptr;
    wl_callback_destroy(callback);
  }
  static constexpr wl_callback_listener callbackListener{.done = callbackDone};

  enum class Outcome { done, timedOut, interrupted, lost };

  // Waits on our queue until `ready()`, at most `limit`.
  template <typename Ready>
  Outcome waitFor(std::chrono::milliseconds limit, const Ready& ready, std::string& why) {
    const auto until = ui::Clock::now() + limit;
    const int watch[] = {interruptFd};
    for (;;) {
      if (interrupted) return Outcome::interrupted;
      if (ready()) return Outcome::done;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - ui::Clock::now());
      if (left.count() <= 0) return Outcome::timedOut;
      const auto waited = connection->wait(queue, left, watch);
      if (!waited) {
        why = waited.error();
        return Outcome::lost;
      }
    }
  }

  // A buffer of `width` x `height` in `slot`, made again when its size
  // differs. False when the system has no memory or descriptor for it.
  bool fit(std::size_t index, int width, int height) {
    Slot& slot = slots[index];
    if (slot.buffer && slot.width == width && slot.height == height) return true;
    slot.release();
    rule.emptied(index);
    const std::size_t stride = static_cast<std::size_t>(width) * 4;
    const std::size_t page = pageSize();
    const std::size_t length = (stride * height + page - 1) / page * page;
    const int fd = memfd_create("frame", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return false;
    if (ftruncate(fd, static_cast<off_t>(length)) != 0 ||
        fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
      close(fd);
      return false;
    }
    void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
      close(fd);
      return false;
    }
    // Neither refusal stops the frames (wayland_present.h says why).
    [[maybe_unused]] const int excluded = madvise(base, length, MADV_DONTDUMP);
    // The system call itself: sanitizer runtimes replace mlock() with a
    // stub that locks nothing.
    [[maybe_unused]] const long locked = syscall(SYS_mlock, base, length);
    slot.base = static_cast<std::uint8_t*>(base);
    slot.bytes = length;
    // libwayland sends a duplicate of the descriptor; ours goes now.
    slot.pool = wl_shm_create_pool(shm, fd, static_cast<std::int32_t>(length));
    close(fd);
    if (!slot.pool) {
      slot.release();
      return false;
    }
    slot.buffer = wl_shm_pool_create_buffer(
        slot.pool, 0, width, height, static_cast<std::int32_t>(stride), WL_SHM_FORMAT_XRGB8888);
    if (!slot.buffer) {
      slot.release();
      return false;
    }
    wl_buffer_add_listener(slot.buffer, &bufferListener, this);
    slot.width = width;
    slot.height = height;
    return true;
  }

  // The frame in `shownIndex` is on screen: memory that a larger frame took
  // goes back (wayland_buffers.h: afterShown). A buffer the compositor
  // still holds goes at its release, which may come while no frame is
  // due: on the default queue, the window's dispatch hands it on then.
  void giveBack(std::size_t shownIndex) {
    for (std::size_t i = 0; i < slots.size(); ++i) {
      switch (afterShown(rule, i, slots[i].bytes, slots[shownIndex].bytes)) {
        case Afterwards::Stays:
          break;
        case Afterwards::GoesNow:
          slots[i].release();
          rule.emptied(i);
          break;
        case Afterwards::GoesAtRelease:
          if (slots[i].goes) break;
          slots[i].goes = true;
          wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(slots[i].buffer), nullptr);
          // A release already on our queue stays there: handed on now.
          if (wl_display_dispatch_queue_pending(connection->display(), queue) < 0) broken = true;
          break;
      }
    }
  }

  // Asks the compositor to answer once it has handled the requests so far
  // (the commit), and waits for that, at most stallLimit.
  Outcome handled(std::string& why) {
    if (sync) wl_callback_destroy(sync);
    sync = wl_display_sync(displayOnQueue);
    wl_callback_add_listener(sync, &callbackListener, this);
    return waitFor(WaylandPresenter::stallLimit, [this] { return sync == nullptr; }, why);
  }

  // Damages the rows of `slot` that differ from the frame shown now, in
  // bands; all of it when that frame is not known.
  void damage(std::size_t index) {
    const Slot& now = slots[index];
    const auto shown = rule.shown();
    const bool whole = wholeNext || !shown || *shown == index || !rule.holdsFrame(*shown) ||
                       slots[*shown].width != now.width || slots[*shown].height != now.height;
    if (whole) {
      wl_surface_damage_buffer(surface.surface, 0, 0, now.width, now.height);
      return;
    }
    const std::uint32_t* before = slots[*shown].pixels();
    const std::size_t rowBytes = static_cast<std::size_t>(now.width) * 4;
    int bandStart = -1;
    for (int y = 0; y <= now.height; ++y) {
      const bool differs =
          y < now.height &&
          std::memcmp(now.pixels() + static_cast<std::size_t>(y) * now.width,
                      before + static_cast<std::size_t>(y) * now.width, rowBytes) != 0;
      if (differs && bandStart < 0) bandStart = y;
      if (!differs && bandStart >= 0) {
        wl_surface_damage_buffer(surface.surface, 0, bandStart, now.width, y - bandStart);
        bandStart = -1;
      }
    }
  }
};

WaylandPresenter::WaylandPresenter(std::unique_ptr<Buffers> buffers)
    : buffers_(std::move(buffers)) {}

WaylandPresenter::~WaylandPresenter() = default;

std::expected<std::unique_ptr<Presenter>, std::string> WaylandPresenter::open(
    std::shared_ptr<Connection> connection, const SurfaceState& surface) {
  auto b = std::make_unique<Buffers>(std::move(connection), surface);
  b->interruptFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (b->interruptFd < 0) return std::unexpected("cannot make the presenter's event descriptor");
  wl_display* display = b->connection->display();
  b->queue = wl_display_create_queue(display);
  b->shm = static_cast<wl_shm*>(wl_proxy_create_wrapper(b->connection->shm()));
  b->surfaceOnQueue = static_cast<wl_surface*>(wl_proxy_create_wrapper(surface.surface));
  b->displayOnQueue = static_cast<wl_display*>(wl_proxy_create_wrapper(display));
  if (!b->queue || !b->shm || !b->surfaceOnQueue || !b->displayOnQueue) {
    return std::unexpected(noMemory);
  }
  wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(b->shm), b->queue);
  wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(b->surfaceOnQueue), b->queue);
  wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(b->displayOnQueue), b->queue);
  return std::unique_ptr<Presenter>(new WaylandPresenter(std::move(b)));
}

std::expected<void, std::string> WaylandPresenter::present(ui::FrameSize size, const Draw& draw) {
  Buffers& b = *buffers_;
  if (b.interrupted) return {};
  if (b.broken) return std::unexpected(stalled);
  if (size.width <= 0 || size.height <= 0 || !b.surface.configured) return {};
  std::string why;
  const auto failed = [&b, &why](Buffers::Outcome outcome) -> std::expected<void, std::string> {
    if (outcome == Buffers::Outcome::interrupted) return {};
    b.broken = true;
    return std::unexpected(outcome == Buffers::Outcome::lost ? why : stalled);
  };
  // The frame before first on screen, or a hidden window's frameWait.
  if (const auto shown = b.waitFor(
          WaylandPresenter::frameWait, [&b] { return b.frameCallback == nullptr; }, why);
      shown == Buffers::Outcome::lost || shown == Buffers::Outcome::interrupted) {
    return failed(shown);
  }
  std::optional<std::size_t> slot;
  if (const auto freed = b.waitFor(
          WaylandPresenter::stallLimit, [&] { return (slot = b.rule.free()).has_value(); }, why);
      freed != Buffers::Outcome::done) {
    return failed(freed);
  }
  if (!b.fit(*slot, size.width, size.height)) return std::unexpected(noMemory);
  Slot& into = b.slots[*slot];
  draw({into.pixels(), static_cast<std::size_t>(size.width) * size.height});

  // The scale goes with the buffer it describes.
  const int scale = b.surface.viewport ? 1 : b.surface.bufferScale;
  if (scale != b.committedScale) {
    wl_surface_set_buffer_scale(b.surface.surface, scale);
    b.committedScale = scale;
  }
  if (b.surface.viewport) {
    wp_viewport_set_destination(b.surface.viewport, b.surface.width,
                                b.surface.height + b.surface.top);
  }
  wl_surface_attach(b.surface.surface, into.buffer, 0, 0);
  b.damage(*slot);
  b.wholeNext = false;
  if (b.frameCallback) wl_callback_destroy(b.frameCallback);
  b.frameCallback = wl_surface_frame(b.surfaceOnQueue);
  wl_callback_add_listener(b.frameCallback, &Buffers::callbackListener, &b);
  wl_surface_commit(b.surface.surface);
  b.rule.committed(*slot);
  b.shownPut = b.putFor(size);
  if (const auto taken = b.handled(why); taken != Buffers::Outcome::done) return failed(taken);
  b.giveBack(*slot);
  if (b.broken) return std::unexpected(b.connection->lostReason());
  return {};
}

ui::FrameSize WaylandPresenter::largestFrame() const {
  return wayland::largestFrame(buffers_->connection->logicalSizes(), buffers_->surface.scale(),
                               ceiling);
}

std::expected<bool, std::string> WaylandPresenter::presentAgain(ui::FrameSize size) {
  Buffers& b = *buffers_;
  if (b.interrupted) return true;
  if (b.broken) return std::unexpected(stalled);
  const auto shown = b.rule.shown();
  if (!b.surface.configured || !shown || !b.rule.holdsFrame(*shown) ||
      b.shownPut != b.putFor(size)) {
    return false;
  }
  // No buffer attached: the surface keeps the one it shows, and the commit
  // answers the configure acknowledged since, if any (xdg-shell asks for a
  // commit after the ack, not for a new buffer). No frame callback either:
  // a commit that damages nothing may never be followed by one.
  wl_surface_commit(b.surface.surface);
  std::string why;
  switch (b.handled(why)) {
    case Buffers::Outcome::done:
    case Buffers::Outcome::interrupted: return true;
    case Buffers::Outcome::lost: b.broken = true; return std::unexpected(why);
    case Buffers::Outcome::timedOut: b.broken = true; return std::unexpected(stalled);
  }
  return true;
}

void WaylandPresenter::wipe() {
  Buffers& b = *buffers_;
  for (std::size_t i = 0; i < b.slots.size(); ++i) {
    if (!b.rule.wipeable(i)) continue;
    b.slots[i].zero();
    b.rule.emptied(i);
  }
  b.wholeNext = true;
}

void WaylandPresenter::interrupt() {
  Buffers& b = *buffers_;
  b.interrupted = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(b.interruptFd, &one, sizeof one);
}

}  // namespace desktop::wayland
