#include "desktop/x11/x11_platform.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <stb_image.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include "desktop/x11/x11_clipboard.h"
#include "desktop/x11/x11_display.h"
#include "desktop/x11/x11_present.h"

// From GLFW's native access, declared here: glfw3native.h would pull in
// Xlib's and XRandR's headers for this one declaration. The result is an X
// Window, an XID (unsigned long).
extern "C" unsigned long glfwGetX11Window(GLFWwindow* window);

namespace desktop::x11 {
namespace {

std::string lastGlfwError;

void recordGlfwError(int, const char* description) { lastGlfwError = description; }

float measurePixelsPerCoordinate(GLFWwindow* handle) {
  int coordinateWidth = 0, pixelWidth = 0;
  glfwGetWindowSize(handle, &coordinateWidth, nullptr);
  glfwGetFramebufferSize(handle, &pixelWidth, nullptr);
  return coordinateWidth > 0 && pixelWidth > 0 ? static_cast<float>(pixelWidth) / coordinateWidth
                                               : 1;
}

// What the callbacks reach through the GLFW window's user pointer: where
// the events go, framebuffer pixels per window coordinate, measured when
// the window opens and when its scale changes (each measure is a round trip
// to the server), and the time the events being dispatched arrived by
// (empty: each is stamped as it is read).
struct CallbackContext {
  Events& events;
  float perCoordinate = 1;
  std::optional<ui::Clock::time_point> arrived;
};

CallbackContext& contextOf(GLFWwindow* handle) { return *static_cast<CallbackContext*>(glfwGetWindowUserPointer(handle)); }
Events& eventsOf(GLFWwindow* handle) { return contextOf(handle).events; }
ui::Clock::time_point arrivalOf(GLFWwindow* handle) {
  return contextOf(handle).arrived.value_or(ui::Clock::now());
}

// Where window coordinates are not pixels, positions are converted.
void installCallbacks(GLFWwindow* handle) {
  glfwSetCursorPosCallback(handle, [](GLFWwindow* h, double x, double y) {
    const float perCoordinate = contextOf(h).perCoordinate;
    eventsOf(h).pointerMoved(static_cast<float>(x) * perCoordinate,
                             static_cast<float>(y) * perCoordinate);
  });
  glfwSetMouseButtonCallback(handle, [](GLFWwindow* h, int button, int action, int) {
    if (button != GLFW_MOUSE_BUTTON_LEFT) return;
    double x = 0;
    double y = 0;
    glfwGetCursorPos(h, &x, &y);
    const float perCoordinate = contextOf(h).perCoordinate;
    const float px = static_cast<float>(x) * perCoordinate;
    const float py = static_cast<float>(y) * perCoordinate;
    if (action == GLFW_PRESS) eventsOf(h).pointerPressed(px, py, arrivalOf(h));
    if (action == GLFW_RELEASE) eventsOf(h).pointerReleased(px, py, arrivalOf(h));
  });
  glfwSetKeyCallback(handle, [](GLFWwindow* h, int key, int, int action, int mods) {
    if (action == GLFW_RELEASE) return;
    const bool shift = mods & GLFW_MOD_SHIFT;
    const ui::Clock::time_point at = arrivalOf(h);
    if (key == GLFW_KEY_TAB) {
      eventsOf(h).keyPressed(ui::Key::Tab, shift, at);
    } else if (action == GLFW_PRESS && (key == GLFW_KEY_ENTER || key == GLFW_KEY_KP_ENTER)) {
      eventsOf(h).keyPressed(ui::Key::Enter, shift, at);
    } else if (action == GLFW_PRESS && key == GLFW_KEY_SPACE) {
      eventsOf(h).keyPressed(ui::Key::Space, shift, at);
    } else if (action == GLFW_PRESS && key == GLFW_KEY_ESCAPE) {
      eventsOf(h).keyPressed(ui::Key::Escape, shift, at);
    }
  });
  glfwSetWindowContentScaleCallback(handle, [](GLFWwindow* h, float x, float) {
    contextOf(h).perCoordinate = measurePixelsPerCoordinate(h);
    eventsOf(h).scaleReported(x);
  });
  glfwSetWindowRefreshCallback(handle, [](GLFWwindow* h) { eventsOf(h).damaged(); });
  // Where the window is and whether it has the focus are in the
  // accessibility snapshot, which a frame refreshes.
  glfwSetWindowPosCallback(handle, [](GLFWwindow* h, int, int) { eventsOf(h).damaged(); });
  glfwSetWindowFocusCallback(handle, [](GLFWwindow* h, int) { eventsOf(h).damaged(); });
  glfwSetFramebufferSizeCallback(handle, [](GLFWwindow* h, int, int) { eventsOf(h).damaged(); });
  glfwSetWindowCloseCallback(handle, [](GLFWwindow* h) { eventsOf(h).closeRequested(); });
}

// Decodes each PNG of `pngImages` and hands the lot to the window; GLFW
// copies the pixels, so they are freed at once.
void setWindowIcon(GLFWwindow* handle, std::span<const std::span<const std::uint8_t>> pngImages) {
  std::vector<GLFWimage> images;
  for (const auto png : pngImages) {
    GLFWimage image{};
    image.pixels = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &image.width,
                                         &image.height, nullptr, 4);
    if (image.pixels) images.push_back(image);
  }
  if (!images.empty()) glfwSetWindowIcon(handle, static_cast<int>(images.size()), images.data());
  for (const GLFWimage& image : images) stbi_image_free(image.pixels);
}

class X11Window final : public PlatformWindow {
 public:
  X11Window(GLFWwindow* handle, Events& events)
      : handle_(handle), context_{events, measurePixelsPerCoordinate(handle), std::nullopt} {
    glfwSetWindowUserPointer(handle, &context_);
    installCallbacks(handle);
  }
  X11Window(const X11Window&) = delete;
  X11Window& operator=(const X11Window&) = delete;
  ~X11Window() override { glfwDestroyWindow(handle_); }

  void show() override { glfwShowWindow(handle_); }

  // GLFW gives no event's time, so the time each arrived by is inferred
  // (see x11_platform.h): what already waits when a dispatch begins came
  // after the previous dispatch ended, and is stamped with that end; what
  // wakes a dispatch that waits is stamped as it is read.
  void dispatch(std::chrono::milliseconds limit) override {
    if (limit.count() <= 0 || eventsWaiting()) {
      context_.arrived = lastDispatched_;
      glfwPollEvents();
    } else {
      context_.arrived.reset();
      glfwWaitEventsTimeout(std::chrono::duration<double>(limit).count());
    }
    lastDispatched_ = ui::Clock::now();
  }

  void wake() override { glfwPostEmptyEvent(); }

  [[nodiscard]] ui::Size framebufferSize() const override {
    int width = 0, height = 0;
    glfwGetFramebufferSize(handle_, &width, &height);
    return {static_cast<float>(width), static_cast<float>(height)};
  }

  [[nodiscard]] ui::Size size() const override {
    int width = 0, height = 0;
    glfwGetWindowSize(handle_, &width, &height);
    return {static_cast<float>(width), static_cast<float>(height)};
  }

  void resize(int width, int height) override { glfwSetWindowSize(handle_, width, height); }

  [[nodiscard]] float pixelsPerCoordinate() const override { return context_.perCoordinate; }

  void setMinimumSize(int width, int height) override {
    glfwSetWindowSizeLimits(handle_, width, height, GLFW_DONT_CARE, GLFW_DONT_CARE);
  }

  [[nodiscard]] ui::Placement placement() const override {
    int x = 0, y = 0, width = 0, height = 0;
    glfwGetWindowPos(handle_, &x, &y);
    glfwGetWindowSize(handle_, &width, &height);
    return {static_cast<float>(x),     static_cast<float>(y),
            static_cast<float>(width), static_cast<float>(height),
            pixelsPerCoordinate(),     glfwGetWindowAttrib(handle_, GLFW_FOCUSED) == GLFW_TRUE};
  }

  [[nodiscard]] std::expected<std::unique_ptr<Presenter>, std::string> makePresenter() override {
    return X11Presenter::open(static_cast<std::uint32_t>(glfwGetX11Window(handle_)));
  }

  // Our own owner of the selection, never GLFW's: GLFW's keeps copies it
  // never wipes and hands whatever it holds to the clipboard manager at
  // exit.
  [[nodiscard]] std::expected<std::unique_ptr<ui::Clipboard>, std::string> makeClipboard()
      override {
    return X11Clipboard::open(static_cast<std::uint32_t>(glfwGetX11Window(handle_)));
  }

  // The window at `pixels`, converted to coordinates where they differ,
  // and centred on the primary monitor's work area when asked.
  void place(ui::Size pixels, bool centred) {
    const float perCoordinate = pixelsPerCoordinate();
    const int width = static_cast<int>(std::ceil(pixels.width / perCoordinate));
    const int height = static_cast<int>(std::ceil(pixels.height / perCoordinate));
    if (perCoordinate != 1) glfwSetWindowSize(handle_, width, height);
    if (!centred) return;
    GLFWmonitor* monitor = glfwGetPrimaryMonitor();
    if (!monitor) return;
    int x = 0, y = 0, areaWidth = 0, areaHeight = 0;
    glfwGetMonitorWorkarea(monitor, &x, &y, &areaWidth, &areaHeight);
    glfwSetWindowPos(handle_, x + std::max(0, (areaWidth - width) / 2),
                     y + std::max(0, (areaHeight - height) / 2));
  }

 private:
  GLFWwindow* const handle_;
  CallbackContext context_;
  // When the last dispatch ended; before the first, when the window opened.
  ui::Clock::time_point lastDispatched_ = ui::Clock::now();
};

class X11Platform final : public Platform {
 public:
  X11Platform() = default;
  X11Platform(const X11Platform&) = delete;
  X11Platform& operator=(const X11Platform&) = delete;
  ~X11Platform() override { glfwTerminate(); }

  [[nodiscard]] float contentScale() const override {
    float scale = 1;
    if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) {
      glfwGetMonitorContentScale(monitor, &scale, nullptr);
    }
    return scale;
  }

  [[nodiscard]] std::expected<std::unique_ptr<PlatformWindow>, std::string> openWindow(
      const WindowRequest& request, Events& events) override {
    // No GL context: the frames are drawn on the CPU and put into the
    // window by the presenter.
    glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    // WM_CLASS; GLFW uses both names only when both are set.
    glfwWindowHintString(GLFW_X11_CLASS_NAME, request.className.c_str());
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, request.instanceName.c_str());
    GLFWwindow* handle =
        glfwCreateWindow(static_cast<int>(request.size.width), static_cast<int>(request.size.height),
                         request.title.c_str(), nullptr, nullptr);
    if (!handle) return std::unexpected(lastGlfwError);
    auto window = std::make_unique<X11Window>(handle, events);
    setWindowIcon(handle, request.iconPngs);
    window->place(request.size, request.centred);
    return window;
  }
};

}  // namespace

std::expected<std::unique_ptr<Platform>, std::string> openPlatform() {
  endOnLostDisplay();
  glfwSetErrorCallback(recordGlfwError);
  if (!glfwInit()) return std::unexpected(lastGlfwError);
  return std::make_unique<X11Platform>();
}

}  // namespace desktop::x11
