#include "desktop/x11/x11_present.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "desktop/x11/x11_pixels.h"
#include "desktop/x11/x11_wait.h"
#include "process/threads.h"

namespace desktop::x11 {
namespace {

// What the user reads when frames no longer reach the server.
constexpr const char* lost = "lost the X display: it no longer takes the frames";
constexpr const char* noMemory = "no memory for the window's frames";

// The most pixel bytes one PutImage carries. An answer is asked for after
// each, so that a slow link shows its progress however much a proxy in
// between buffers.
constexpr std::size_t pieceBytes = 64 * 1024;

std::size_t pageSize() {
  static const long size = sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<std::size_t>(size) : 4096;
}

// Whether the connection is a local socket, the only kind over which the
// server can map our memory.
bool isLocal(xcb_connection_t* c) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  return getsockname(xcb_get_file_descriptor(c), reinterpret_cast<sockaddr*>(&address), &length) ==
             0 &&
         address.ss_family == AF_UNIX;
}

const xcb_visualtype_t* findVisual(const xcb_setup_t* setup, xcb_visualid_t id) {
  for (auto screens = xcb_setup_roots_iterator(setup); screens.rem; xcb_screen_next(&screens)) {
    for (auto depths = xcb_screen_allowed_depths_iterator(screens.data); depths.rem;
         xcb_depth_next(&depths)) {
      for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem;
           xcb_visualtype_next(&visuals)) {
        if (visuals.data->visual_id == id) return visuals.data;
      }
    }
  }
  return nullptr;
}

const xcb_screen_t* findScreen(const xcb_setup_t* setup, xcb_window_t root) {
  for (auto screens = xcb_setup_roots_iterator(setup); screens.rem; xcb_screen_next(&screens)) {
    if (screens.data->root == root) return screens.data;
  }
  return nullptr;
}

int bitsPerPixel(const xcb_setup_t* setup, std::uint8_t depth) {
  for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem;
       xcb_format_next(&formats)) {
    if (formats.data->depth == depth) return formats.data->bits_per_pixel;
  }
  return 0;
}

// Memory for a frame's pixels: a mapping of its own, whole pages, left out
// of core dumps and locked where the system allows it, wiped before it goes.
class FrameBuffer {
 public:
  FrameBuffer() = default;
  FrameBuffer(FrameBuffer&& other) noexcept { swap(other); }
  FrameBuffer& operator=(FrameBuffer&& other) noexcept {
    if (this != &other) {
      release();
      swap(other);
    }
    return *this;
  }
  FrameBuffer(const FrameBuffer&) = delete;
  FrameBuffer& operator=(const FrameBuffer&) = delete;
  ~FrameBuffer() { release(); }

  // At least `bytes`, anonymous; or, given `memfd`, a mapping of a new
  // memfd of that size, sealed against growing and shrinking, whose
  // descriptor goes to *memfd for the caller to hand on and close.
  static std::expected<FrameBuffer, std::string> make(std::size_t bytes, int* memfd = nullptr) {
    const std::size_t page = pageSize();
    const std::size_t length = (std::max<std::size_t>(bytes, 1) + page - 1) / page * page;
    int fd = -1;
    if (memfd) {
      fd = memfd_create("frame", MFD_CLOEXEC | MFD_ALLOW_SEALING);
      if (fd < 0) return std::unexpected("memfd_create failed");
      if (ftruncate(fd, static_cast<off_t>(length)) != 0 ||
          fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        close(fd);
        return std::unexpected("the memfd could not be sized and sealed");
      }
    }
    void* base = fd >= 0 ? mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                         : mmap(nullptr, length, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
      if (fd >= 0) close(fd);
      return std::unexpected("no memory for a frame");
    }
    FrameBuffer buffer;
    buffer.base_ = static_cast<std::uint8_t*>(base);
    buffer.bytes_ = length;
    // Neither refusal stops the frames (x11_present.h says why); each is
    // kept, as lib/secret's pool keeps it.
    buffer.dumpExcluded_ = madvise(base, length, MADV_DONTDUMP) == 0;
    // The system call itself: sanitizer runtimes replace mlock() with a
    // stub that locks nothing.
    buffer.locked_ = syscall(SYS_mlock, base, length) == 0;
    if (memfd) *memfd = fd;
    return buffer;
  }

  [[nodiscard]] bool empty() const { return base_ == nullptr; }
  [[nodiscard]] std::size_t bytes() const { return bytes_; }
  [[nodiscard]] std::uint32_t* pixels() const { return reinterpret_cast<std::uint32_t*>(base_); }
  [[nodiscard]] bool locked() const { return locked_; }
  [[nodiscard]] bool dumpExcluded() const { return dumpExcluded_; }

  // Zeroes the bytes from `from` up to `to`, as far as the buffer reaches.
  void zero(std::size_t from, std::size_t to) {
    to = std::min(to, bytes_);
    if (base_ && from < to) explicit_bzero(base_ + from, to - from);
  }

  void release() {
    if (!base_) return;
    explicit_bzero(base_, bytes_);
    [[maybe_unused]] const int unmapped = munmap(base_, bytes_);  // only fails for a bad range
    base_ = nullptr;
    bytes_ = 0;
  }

  void swap(FrameBuffer& other) noexcept {
    std::swap(base_, other.base_);
    std::swap(bytes_, other.bytes_);
    std::swap(locked_, other.locked_);
    std::swap(dumpExcluded_, other.dumpExcluded_);
  }

 private:
  std::uint8_t* base_ = nullptr;
  std::size_t bytes_ = 0;
  bool locked_ = false;
  bool dumpExcluded_ = false;
};

// How a step towards a frame ended.
enum class Outcome {
  done,
  refused,      // the server or the system would not share memory: PutImage from here on
  lost,         // the connection broke, or nothing moved for stallLimit
  interrupted,  // interrupt() was called
};

// A rectangle of pixels, [x0, x1) x [y0, y1).
struct Box {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  [[nodiscard]] bool empty() const { return x0 >= x1 || y0 >= y1; }
  void add(const Box& b) {
    if (b.empty()) return;
    if (empty()) {
      *this = b;
      return;
    }
    x0 = std::min(x0, b.x0);
    y0 = std::min(y0, b.y0);
    x1 = std::max(x1, b.x1);
    y1 = std::max(y1, b.y1);
  }
};

}  // namespace

struct X11Presenter::State {
  explicit State(process::StopSignal interrupt) : interrupt(std::move(interrupt)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  xcb_connection_t* c = nullptr;
  xcb_window_t window = 0;
  xcb_gcontext_t gc = 0;
  std::uint8_t depth = 0;
  PixelOrder order;
  ui::FrameSize screen;
  std::size_t maximumRequest = 0;  // bytes
  process::StopSignal interrupt;   // raised by interrupt()
  bool broken = false;  // a frame was lost: no further one is tried

  bool sharing = false;  // frames go through `shared`
  xcb_shm_seg_t segment = 0;
  FrameBuffer shared;
  std::size_t sharedUsed = 0;  // bytes of `shared` the last frame drew into

  FrameBuffer canvas;         // drawn into where frames are not drawn in place
  FrameBuffer sent;           // the last frame PutImage sent, as drawn
  std::size_t ownUsed = 0;    // bytes of `canvas` and `sent` the last frame used
  ui::FrameSize sentSize;     // and its size
  bool sentValid = false;     // whether `sent` is what the window shows
  FrameBuffer scratch;        // one PutImage's pixels, converted
  Box exposed;                // what the server reported exposed since the last put

  ~State() {
    // Without a wait: the server lets go of the memory with the
    // connection, and holds zeros until then.
    dropShared();
    if (c) xcb_disconnect(c);
  }

  void dropShared() {
    if (shared.empty()) return;
    xcb_shm_detach(c, segment);
    shared.release();
    sharedUsed = 0;
  }

  // Our own interest in the window's exposures, beside its owner's, for
  // PutImage: what the server reports lost must be sent again, however
  // little changed. (Frames from shared memory are put whole.)
  void watchExposures() const {
    const std::uint32_t exposures = XCB_EVENT_MASK_EXPOSURE;
    xcb_change_window_attributes(c, window, XCB_CW_EVENT_MASK, &exposures);
  }

  // Takes what the server reported: a real Expose means the window lost
  // those pixels, so the next put sends them whatever changed. Sent
  // (synthetic) ones and errors of unchecked requests are dropped.
  void takeEvents() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
      if (event->response_type == XCB_EXPOSE) {
        const auto* e = reinterpret_cast<const xcb_expose_event_t*>(event);
        exposed.add({e->x, e->y, e->x + e->width, e->y + e->height});
      }
      std::free(event);
    }
  }

  // Waits, while the server makes progress, until `ready()`; the
  // exposures that come meanwhile are taken.
  template <typename Ready>
  Outcome waitFor(ProgressWait& progress, const Ready& ready) {
    switch (progress.until([&] {
      takeEvents();
      return ready();
    })) {
      case ProgressWait::Ended::ready:
        return Outcome::done;
      case ProgressWait::Ended::stopped:
        return Outcome::interrupted;
      case ProgressWait::Ended::stalled:
      case ProgressWait::Ended::broken:
        break;
    }
    return Outcome::lost;
  }

  // A round trip: once done, the server has handled every request sent
  // before, and their errors have arrived.
  Outcome settle(ProgressWait& progress) {
    progress.ask();
    return waitFor(progress, [&progress] { return progress.allAnswered(); });
  }

  // Shared memory for a frame of `bytes`, attached by the server; what
  // lies beyond the frame is zero.
  Outcome share(ProgressWait& progress, std::size_t bytes) {
    if (!shared.empty() && shared.bytes() >= bytes && !worthGivingBack(shared.bytes(), bytes)) {
      shared.zero(bytes, sharedUsed);
      sharedUsed = bytes;
      return Outcome::done;
    }
    dropShared();
    int fd = -1;
    auto made = FrameBuffer::make(bytes, &fd);
    if (!made) return Outcome::refused;
    const xcb_shm_seg_t id = xcb_generate_id(c);
    // libxcb closes the descriptor once it has gone to the server.
    const xcb_void_cookie_t attached = xcb_shm_attach_fd_checked(c, id, fd, 1);
    if (const Outcome answered = settle(progress); answered != Outcome::done) return answered;
    if (xcb_generic_error_t* error = xcb_request_check(c, attached)) {
      std::free(error);
      return Outcome::refused;
    }
    segment = id;
    shared = std::move(*made);
    sharedUsed = bytes;
    return Outcome::done;
  }

  // Puts the shared memory's first width x height pixels.
  Outcome putShared(ProgressWait& progress, int width, int height) {
    const auto w = static_cast<std::uint16_t>(width);
    const auto h = static_cast<std::uint16_t>(height);
    const xcb_void_cookie_t put = xcb_shm_put_image_checked(
        c, window, gc, w, h, 0, 0, w, h, 0, 0, depth, XCB_IMAGE_FORMAT_Z_PIXMAP, 0, segment, 0);
    // The server has read the memory once it answers after the request,
    // so the next frame may write into it.
    if (const Outcome answered = settle(progress); answered != Outcome::done) return answered;
    if (xcb_generic_error_t* error = xcb_request_check(c, put)) {
      std::free(error);
      return Outcome::refused;
    }
    exposed = {};
    return Outcome::done;
  }

  // The canvas for a frame of `bytes` and, `withCopy`, the copy of the last
  // frame sent; what lies beyond the frame in each is zero. False when the
  // system has no memory for them.
  bool own(std::size_t bytes, bool withCopy) {
    if (!canvas.empty() && canvas.bytes() >= bytes && !worthGivingBack(canvas.bytes(), bytes)) {
      canvas.zero(bytes, ownUsed);
      sent.zero(bytes, ownUsed);
    } else {
      canvas.release();
      sent.release();
      sentValid = false;
      auto made = FrameBuffer::make(bytes);
      if (!made) return false;
      canvas = std::move(*made);
    }
    ownUsed = bytes;
    if (withCopy && sent.bytes() != canvas.bytes()) {
      sentValid = false;
      auto made = FrameBuffer::make(canvas.bytes());
      if (!made) return false;
      sent = std::move(*made);
    }
    if (scratch.empty()) {
      auto made = FrameBuffer::make(pieceBytes);
      if (!made) return false;
      scratch = std::move(*made);
    }
    return true;
  }

  // Sends the canvas's `box` of a `width` wide frame in pieces below the
  // server's request limit, each waiting until the socket has room for it.
  Outcome sendBox(ProgressWait& progress, const Box& box, int width) {
    constexpr std::size_t header = sizeof(xcb_put_image_request_t);
    const std::size_t perPiece = std::min(pieceBytes, maximumRequest - header) / 4;  // pixels
    const int columns = static_cast<int>(std::min<std::size_t>(box.x1 - box.x0, perPiece));
    const int rows = std::max(1, static_cast<int>(perPiece / static_cast<std::size_t>(columns)));
    for (int y = box.y0; y < box.y1; y += rows) {
      const int height = std::min(rows, box.y1 - y);
      for (int x = box.x0; x < box.x1; x += columns) {
        const int w = std::min(columns, box.x1 - x);
        const std::size_t count = static_cast<std::size_t>(w) * height;
        if (const Outcome room =
                waitFor(progress, [&] { return progress.roomFor(header + count * 4); });
            room != Outcome::done) {
          return room;
        }
        for (int row = 0; row < height; ++row) {
          convertPixels(order, canvas.pixels() + static_cast<std::size_t>(y + row) * width + x,
                        static_cast<std::size_t>(w),
                        scratch.pixels() + static_cast<std::size_t>(row) * w);
        }
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, gc, static_cast<std::uint16_t>(w),
                      static_cast<std::uint16_t>(height), static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), 0, depth, static_cast<std::uint32_t>(count * 4),
                      reinterpret_cast<const std::uint8_t*>(scratch.pixels()));
        progress.ask();
      }
    }
    return Outcome::done;
  }

  // Puts the canvas's width x height frame with PutImage: only the rows
  // that differ from the frame last sent, each band of them from its first
  // to its last changed column, and whatever the server reported exposed;
  // the whole frame when the server's copy is not known.
  Outcome putPlain(ProgressWait& progress, int width, int height) {
    const bool whole = !sentValid || sentSize.width != width || sentSize.height != height;
    const Box lostPixels{std::clamp(exposed.x0, 0, width), std::clamp(exposed.y0, 0, height),
                         std::clamp(exposed.x1, 0, width), std::clamp(exposed.y1, 0, height)};
    exposed = {};
    const std::uint32_t* now = canvas.pixels();
    const std::uint32_t* before = sent.pixels();
    Box band;
    for (int y = 0; y < height; ++y) {
      int x0 = width;
      int x1 = 0;
      const std::size_t at = static_cast<std::size_t>(y) * width;
      if (whole) {
        x0 = 0;
        x1 = width;
      } else {
        if (std::memcmp(now + at, before + at, static_cast<std::size_t>(width) * 4) != 0) {
          x0 = 0;
          while (now[at + x0] == before[at + x0]) ++x0;
          x1 = width;
          while (now[at + x1 - 1] == before[at + x1 - 1]) --x1;
        }
        if (!lostPixels.empty() && y >= lostPixels.y0 && y < lostPixels.y1) {
          x0 = std::min(x0, lostPixels.x0);
          x1 = std::max(x1, lostPixels.x1);
        }
      }
      const bool changed = x0 < x1;
      if (changed && !band.empty() && x0 < band.x1 && x1 > band.x0) {
        band.add({x0, y, x1, y + 1});
        continue;
      }
      if (!band.empty()) {
        if (const Outcome out = sendBox(progress, band, width); out != Outcome::done) return out;
      }
      band = changed ? Box{x0, y, x1, y + 1} : Box{};
    }
    if (!band.empty()) {
      if (const Outcome out = sendBox(progress, band, width); out != Outcome::done) return out;
    }
    if (const Outcome answered = settle(progress); answered != Outcome::done) return answered;
    canvas.swap(sent);
    sentSize = {width, height};
    sentValid = true;
    return Outcome::done;
  }
};

X11Presenter::X11Presenter(std::unique_ptr<State> state)
    : state_(std::move(state)) {}

X11Presenter::~X11Presenter() = default;

std::expected<std::unique_ptr<Presenter>, std::string> X11Presenter::open(std::uint32_t window) {
  auto interrupt = process::StopSignal::make();
  if (!interrupt) return std::unexpected("cannot make the presenter's event descriptor");
  auto k = std::make_unique<State>(std::move(*interrupt));
  k->c = xcb_connect(nullptr, nullptr);
  xcb_connection_t* c = k->c;
  if (xcb_connection_has_error(c) != 0) return std::unexpected("no X display");
  k->window = window;
  const xcb_setup_t* setup = xcb_get_setup(c);
  // Without BIG-REQUESTS, which would cost a round trip of its own.
  k->maximumRequest = static_cast<std::size_t>(setup->maximum_request_length) * 4;

  // Nothing interrupts a presenter that nobody holds yet.
  ProgressWait progress(c, stallLimit, nullptr);
  const auto geometryCookie = xcb_get_geometry(c, window);
  const auto attributesCookie = xcb_get_window_attributes(c, window);
  const bool local = isLocal(c);
  if (local) xcb_prefetch_extension_data(c, &xcb_shm_id);
  const auto geometry = progress.reply<xcb_get_geometry_reply_t>(geometryCookie.sequence);
  const auto attributes =
      progress.reply<xcb_get_window_attributes_reply_t>(attributesCookie.sequence);
  if (!geometry || !attributes) {
    return std::unexpected("the X server did not describe the window");
  }
  const xcb_visualtype_t* visual = findVisual(setup, attributes->visual);
  k->depth = geometry->depth;
  const std::optional<PixelOrder> order = pixelOrderFor(
      {.trueColor = visual && visual->_class == XCB_VISUAL_CLASS_TRUE_COLOR,
       .depth = k->depth,
       .bitsPerPixel = bitsPerPixel(setup, k->depth),
       .redMask = visual ? visual->red_mask : 0,
       .greenMask = visual ? visual->green_mask : 0,
       .blueMask = visual ? visual->blue_mask : 0,
       .serverLsbFirst = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST});
  if (!order) {
    return std::unexpected("the X display's visual is not TrueColor of depth 24 or 32 (depth " +
                           std::to_string(k->depth) + ")");
  }
  k->order = *order;
  const xcb_screen_t* screen = findScreen(setup, geometry->root);
  if (!screen) return std::unexpected("the X server did not describe the window's screen");
  k->screen = {screen->width_in_pixels, screen->height_in_pixels};

  k->gc = xcb_generate_id(c);
  xcb_create_gc(c, k->gc, window, 0, nullptr);
  if (local) {
    // The prefetched answer has arrived once a round trip has.
    if (k->settle(progress) != Outcome::done) return std::unexpected("the X server did not answer");
    const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c, &xcb_shm_id);
    if (shm && shm->present) {
      // Memory passed by descriptor came with version 1.2.
      const auto version =
          progress.reply<xcb_shm_query_version_reply_t>(xcb_shm_query_version(c).sequence);
      k->sharing = version && (version->major_version > 1 ||
                               (version->major_version == 1 && version->minor_version >= 2));
    }
  }
  if (!k->sharing) k->watchExposures();
  return std::unique_ptr<Presenter>(new X11Presenter(std::move(k)));
}

std::expected<void, std::string> X11Presenter::present(ui::FrameSize size, const Draw& draw) {
  State& k = *state_;
  if (k.interrupt.raised()) return {};
  if (k.broken || xcb_connection_has_error(k.c) != 0) return std::unexpected(lost);
  if (size.width <= 0 || size.height <= 0) return {};
  assert(size.width <= k.screen.width && size.height <= k.screen.height);
  if (size.width > k.screen.width || size.height > k.screen.height) return {};
  const std::size_t count = static_cast<std::size_t>(size.width) * size.height;
  const std::size_t bytes = count * 4;
  ProgressWait progress(k.c, stallLimit, &k.interrupt);
  const auto failed = [&k](Outcome outcome) -> std::expected<void, std::string> {
    if (outcome == Outcome::interrupted) return {};
    k.broken = true;
    return std::unexpected(lost);
  };
  k.takeEvents();
  if (k.sharing) {
    Outcome outcome = k.share(progress, bytes);
    if (outcome == Outcome::done) {
      if (k.order.asDrawn()) {
        draw({k.shared.pixels(), count});
      } else {
        if (!k.own(bytes, false)) return std::unexpected(noMemory);
        draw({k.canvas.pixels(), count});
        convertPixels(k.order, k.canvas.pixels(), count, k.shared.pixels());
      }
      outcome = k.putShared(progress, size.width, size.height);
    }
    if (outcome == Outcome::done) return {};
    if (outcome != Outcome::refused) return failed(outcome);
    // The server or the system refused: this frame and the rest go with
    // PutImage.
    k.sharing = false;
    k.dropShared();
    k.watchExposures();
  }
  if (!k.own(bytes, true)) return std::unexpected(noMemory);
  draw({k.canvas.pixels(), count});
  if (const Outcome outcome = k.putPlain(progress, size.width, size.height);
      outcome != Outcome::done) {
    return failed(outcome);
  }
  return {};
}

void X11Presenter::wipe() {
  State& k = *state_;
  for (FrameBuffer* buffer : {&k.shared, &k.canvas, &k.sent, &k.scratch}) {
    buffer->zero(0, buffer->bytes());
  }
  k.sentValid = false;
}

ui::FrameSize X11Presenter::largestFrame() const { return state_->screen; }

void X11Presenter::interrupt() { state_->interrupt.raise(); }

}  // namespace desktop::x11
