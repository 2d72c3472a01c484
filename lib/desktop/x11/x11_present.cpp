#include "desktop/x11/x11_present.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "desktop/x11/xcb_wait.h"

namespace desktop::x11 {
namespace {

// What the user reads when frames no longer reach the server.
constexpr const char* lost = "lost the X display: it no longer takes the frames";

template <typename Reply>
ReplyPtr<Reply> await(xcb_connection_t* c, unsigned int sequence) {
  return waitForReply<Reply>(c, sequence, X11Presenter::serverTimeout);
}

// A round trip: once it returns true the server has handled every request
// sent before it, and their errors and replies have arrived.
bool sync(xcb_connection_t* c) {
  return await<xcb_get_input_focus_reply_t>(c, xcb_get_input_focus(c).sequence) != nullptr;
}

// Whether the connection is a local socket, the only kind over which the
// server can attach our memory.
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

int bitsPerPixel(const xcb_setup_t* setup, std::uint8_t depth) {
  for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem;
       xcb_format_next(&formats)) {
    if (formats.data->depth == depth) return formats.data->bits_per_pixel;
  }
  return 0;
}

}  // namespace

struct X11Presenter::Connection {
  xcb_connection_t* c = nullptr;
  xcb_window_t window = 0;
  xcb_gcontext_t gc = 0;
  std::uint8_t depth = 0;
  bool swapBytes = false;      // the server wants the other byte order
  bool mayShare = false;       // local and offering MIT-SHM
  bool sharing = false;        // frames go through `segment`
  bool settled = false;        // the first present has chosen
  std::size_t maximumRequest;  // bytes
  xcb_shm_seg_t segment = 0;
  std::uint8_t* memory = nullptr;
  std::size_t segmentBytes = 0;
  std::vector<std::uint32_t> scratch;  // a piece of a frame, for PutImage

  ~Connection() {
    dropSegment();
    if (c) xcb_disconnect(c);
  }

  void dropSegment() {
    if (!memory) return;
    xcb_shm_detach(c, segment);
    sync(c);  // the server lets go before the memory does
    shmdt(memory);
    memory = nullptr;
    segmentBytes = 0;
  }

  // A segment of at least `bytes`, attached by the server and already
  // marked for removal. False when the system or the server refuses one.
  bool attachSegment(std::size_t bytes) {
    dropSegment();
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return false;
    void* address = shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return false;
    }
    segment = xcb_generate_id(c);
    const xcb_void_cookie_t attached =
        xcb_shm_attach_checked(c, segment, static_cast<std::uint32_t>(id), 1);
    const bool answered = sync(c);
    // Attached or not, no one else may find it from here on.
    shmctl(id, IPC_RMID, nullptr);
    xcb_generic_error_t* error = answered ? xcb_request_check(c, attached) : nullptr;
    if (!answered || error) {
      std::free(error);
      shmdt(address);
      return false;
    }
    memory = static_cast<std::uint8_t*>(address);
    segmentBytes = bytes;
    return true;
  }

  void copyPixels(const std::uint32_t* from, std::size_t count, std::uint32_t* to) const {
    if (!swapBytes) {
      std::memcpy(to, from, count * 4);
      return;
    }
    for (std::size_t i = 0; i < count; ++i) to[i] = __builtin_bswap32(from[i]);
  }

  bool presentShared(const ui::Canvas& canvas) {
    const std::size_t bytes = canvas.pixels.size() * 4;
    if (bytes > segmentBytes && !attachSegment(bytes)) return false;
    copyPixels(canvas.pixels.data(), canvas.pixels.size(),
               reinterpret_cast<std::uint32_t*>(memory));
    return putSegment(canvas.width, canvas.height);
  }

  // Puts the segment's first width x height pixels.
  bool putSegment(int width, int height) {
    const auto w = static_cast<std::uint16_t>(width);
    const auto h = static_cast<std::uint16_t>(height);
    const xcb_void_cookie_t put = xcb_shm_put_image_checked(
        c, window, gc, w, h, 0, 0, w, h, 0, 0, depth, XCB_IMAGE_FORMAT_Z_PIXMAP, 0, segment, 0);
    // The server has read the segment once it answers after the request,
    // so the next frame may write into it.
    if (!sync(c)) return false;
    xcb_generic_error_t* error = xcb_request_check(c, put);
    std::free(error);
    return error == nullptr;
  }

  // In pieces of whole rows where a row fits in a request, else of parts of
  // rows; each piece's request stays below the server's limit.
  bool presentPlain(const ui::Canvas& canvas) {
    constexpr std::size_t header = sizeof(xcb_put_image_request_t);
    const std::size_t perRequest = (maximumRequest - header) / 4;  // pixels
    const auto columns = static_cast<int>(std::min<std::size_t>(canvas.width, perRequest));
    const int rows = std::max(1, static_cast<int>(perRequest / static_cast<std::size_t>(columns)));
    for (int y = 0; y < canvas.height; y += rows) {
      const int height = std::min(rows, canvas.height - y);
      for (int x = 0; x < canvas.width; x += columns) {
        const int width = std::min(columns, canvas.width - x);
        const std::size_t count = static_cast<std::size_t>(width) * height;
        const std::uint32_t* pixels =
            &canvas.pixels[static_cast<std::size_t>(y) * canvas.width + x];
        if (width != canvas.width || swapBytes) {
          scratch.resize(count);
          for (int row = 0; row < height; ++row) {
            copyPixels(pixels + static_cast<std::size_t>(row) * canvas.width,
                       static_cast<std::size_t>(width),
                       &scratch[static_cast<std::size_t>(row) * width]);
          }
          pixels = scratch.data();
        }
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, gc, static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(height), static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), 0, depth, static_cast<std::uint32_t>(count * 4),
                      reinterpret_cast<const std::uint8_t*>(pixels));
      }
    }
    return sync(c);
  }

  // Errors of requests sent without a check arrive as events; this
  // connection asks for no others.
  void dropEvents() const {
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) std::free(event);
  }
};

X11Presenter::X11Presenter(std::unique_ptr<Connection> connection)
    : connection_(std::move(connection)) {}

X11Presenter::~X11Presenter() = default;

std::expected<std::unique_ptr<Presenter>, std::string> X11Presenter::open(std::uint32_t window) {
  auto k = std::make_unique<Connection>();
  k->c = xcb_connect(nullptr, nullptr);
  xcb_connection_t* c = k->c;
  if (xcb_connection_has_error(c) != 0) return std::unexpected("no X display");
  k->window = window;
  const xcb_setup_t* setup = xcb_get_setup(c);
  // Without BIG-REQUESTS, which would cost a round trip of its own.
  k->maximumRequest = static_cast<std::size_t>(setup->maximum_request_length) * 4;

  const auto geometryCookie = xcb_get_geometry(c, window);
  const auto attributesCookie = xcb_get_window_attributes(c, window);
  const bool local = isLocal(c);
  if (local) xcb_prefetch_extension_data(c, &xcb_shm_id);
  const auto geometry = await<xcb_get_geometry_reply_t>(c, geometryCookie.sequence);
  const auto attributes = await<xcb_get_window_attributes_reply_t>(c, attributesCookie.sequence);
  if (!geometry || !attributes) {
    return std::unexpected("the X server did not describe the window");
  }
  const xcb_visualtype_t* visual = findVisual(setup, attributes->visual);
  k->depth = geometry->depth;
  if (!visual || visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR ||
      (k->depth != 24 && k->depth != 32) || visual->red_mask != 0xFF0000u ||
      visual->green_mask != 0xFF00u || visual->blue_mask != 0xFFu ||
      bitsPerPixel(setup, k->depth) != 32) {
    return std::unexpected("the X display's visual is not TrueColor of depth 24 or 32 (depth " +
                           std::to_string(k->depth) + ")");
  }
  constexpr bool littleEndian = std::endian::native == std::endian::little;
  k->swapBytes = (setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST) != littleEndian;

  k->gc = xcb_generate_id(c);
  xcb_create_gc(c, k->gc, window, 0, nullptr);
  if (local) {
    // The prefetched answer has arrived once a round trip has, so this
    // does not wait.
    if (!sync(c)) return std::unexpected("the X server did not answer");
    const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c, &xcb_shm_id);
    if (shm && shm->present) {
      k->mayShare =
          await<xcb_shm_query_version_reply_t>(c, xcb_shm_query_version(c).sequence) != nullptr;
    }
  }
  return std::unique_ptr<Presenter>(new X11Presenter(std::move(k)));
}

std::expected<void, std::string> X11Presenter::present(ui::FrameSize size, const Draw& draw) {
  if (const auto shared = frameMemory(size.width, size.height); !shared.empty()) {
    draw(shared);
    if (!presentInPlace(size.width, size.height)) return std::unexpected(lost);
    if (sharing()) return {};
    // The put from the segment failed: this frame and the rest go with PutImage.
  }
  canvas_.width = std::max(size.width, 0);
  canvas_.height = std::max(size.height, 0);
  canvas_.pixels.resize(static_cast<std::size_t>(canvas_.width) * canvas_.height);
  draw(canvas_.pixels);
  if (!presentCanvas(canvas_)) return std::unexpected(lost);
  return {};
}

void X11Presenter::wipe() {
  Connection& k = *connection_;
  if (k.memory) std::memset(k.memory, 0, k.segmentBytes);
  std::fill(k.scratch.begin(), k.scratch.end(), 0u);
  std::fill(canvas_.pixels.begin(), canvas_.pixels.end(), 0u);
}

bool X11Presenter::presentCanvas(const ui::Canvas& canvas) {
  Connection& k = *connection_;
  if (xcb_connection_has_error(k.c) != 0) return false;
  if (canvas.pixels.empty() || canvas.width > 0x7FFF || canvas.height > 0x7FFF) return true;
  if (!k.settled) {
    k.settled = true;
    k.sharing = k.mayShare;
  }
  // A segment the server refuses, or a put from it that fails, leaves
  // PutImage for this frame and the rest.
  if (k.sharing && !k.presentShared(canvas)) {
    k.sharing = false;
    k.dropSegment();
  }
  const bool shown = k.sharing || k.presentPlain(canvas);
  k.dropEvents();
  return shown && xcb_connection_has_error(k.c) == 0;
}

std::span<std::uint32_t> X11Presenter::frameMemory(int width, int height) {
  Connection& k = *connection_;
  if (xcb_connection_has_error(k.c) != 0) return {};
  if (width <= 0 || height <= 0 || width > 0x7FFF || height > 0x7FFF) return {};
  if (!k.settled) {
    k.settled = true;
    k.sharing = k.mayShare;
  }
  if (!k.sharing || k.swapBytes) return {};
  const std::size_t bytes = static_cast<std::size_t>(width) * height * 4;
  if (bytes > k.segmentBytes && !k.attachSegment(bytes)) {
    k.sharing = false;
    k.dropSegment();
    return {};
  }
  return {reinterpret_cast<std::uint32_t*>(k.memory), k.segmentBytes / 4};
}

bool X11Presenter::presentInPlace(int width, int height) {
  Connection& k = *connection_;
  if (xcb_connection_has_error(k.c) != 0) return false;
  const bool fits = width > 0 && height > 0 && width <= 0x7FFF && height <= 0x7FFF &&
                    static_cast<std::size_t>(width) * height * 4 <= k.segmentBytes;
  if (k.sharing && !(fits && k.putSegment(width, height))) {
    k.sharing = false;
    k.dropSegment();
  }
  k.dropEvents();
  return xcb_connection_has_error(k.c) == 0;
}

bool X11Presenter::sharing() const { return connection_->sharing; }

}  // namespace desktop::x11
