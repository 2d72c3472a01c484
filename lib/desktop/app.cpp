#include "desktop/app.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <malloc.h>
#include <stb_image.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "ui/accessible.h"
#include "desktop/atk/atk_bridge.h"
#include "desktop/portal.h"
#include "ui/renderer.h"
#include "ui/textures.h"
#include "desktop/x11/x11_clipboard.h"
#include "desktop/x11/x11_present.h"

// From GLFW's native access, declared here: glfw3native.h would pull in
// Xlib's and XRandR's headers for this one declaration. The result is an X
// Window, an XID (unsigned long).
extern "C" unsigned long glfwGetX11Window(GLFWwindow* window);

namespace desktop {
namespace {

std::string lastGlfwError;

// How other threads reach the loop. Never freed: a stop may be asked for
// after run() has returned and while the process exits.
struct LoopControl {
  std::atomic<bool> stop{false};
  std::mutex wake;       // keeps a wake-up from racing with glfwTerminate
  bool looping = false;  // guarded by `wake`
};

LoopControl& control() {
  static LoopControl* const instance = new LoopControl;
  return *instance;
}

// Wakes the loop from any thread; does nothing while no loop runs.
void wakeLoop() {
  LoopControl& c = control();
  const std::lock_guard lock(c.wake);
  if (c.looping) glfwPostEmptyEvent();
}

void recordGlfwError(int, const char* description) { lastGlfwError = description; }

// What the callbacks reach through the GLFW window's user pointer.
struct Session {
  ui::Window& window;
  ui::Style style;
  float pixelsPerCoordinate = 1;  // framebuffer pixels per window coordinate
  bool dirty = true;              // a frame is due
  float reportedScale = 0;        // a content scale reported since the last frame, or 0
  int minimumWidth = 0;           // the size limits last set, in window coordinates
  int minimumHeight = 0;
  ui::Textures textures{};  // the font atlas and the pictures, for the renderer
};

Session& sessionOf(GLFWwindow* handle) {
  return *static_cast<Session*>(glfwGetWindowUserPointer(handle));
}

void installCallbacks(GLFWwindow* handle) {
  glfwSetCursorPosCallback(handle, [](GLFWwindow* h, double x, double y) {
    Session& s = sessionOf(h);
    s.window.pointerMoved(static_cast<float>(x) * s.pixelsPerCoordinate,
                          static_cast<float>(y) * s.pixelsPerCoordinate);
    s.dirty = true;
  });
  glfwSetMouseButtonCallback(handle, [](GLFWwindow* h, int button, int action, int) {
    if (button != GLFW_MOUSE_BUTTON_LEFT) return;
    Session& s = sessionOf(h);
    double x = 0;
    double y = 0;
    glfwGetCursorPos(h, &x, &y);
    const float px = static_cast<float>(x) * s.pixelsPerCoordinate;
    const float py = static_cast<float>(y) * s.pixelsPerCoordinate;
    if (action == GLFW_PRESS) s.window.pointerPressed(px, py);
    if (action == GLFW_RELEASE) s.window.pointerReleased(px, py);
    s.dirty = true;
  });
  glfwSetKeyCallback(handle, [](GLFWwindow* h, int key, int, int action, int mods) {
    if (action == GLFW_RELEASE) return;
    Session& s = sessionOf(h);
    const bool shift = mods & GLFW_MOD_SHIFT;
    if (key == GLFW_KEY_TAB) {
      s.window.keyPressed(ui::Key::Tab, shift);
    } else if (action == GLFW_PRESS && (key == GLFW_KEY_ENTER || key == GLFW_KEY_KP_ENTER)) {
      s.window.keyPressed(ui::Key::Enter, shift);
    } else if (action == GLFW_PRESS && key == GLFW_KEY_SPACE) {
      s.window.keyPressed(ui::Key::Space, shift);
    } else if (action == GLFW_PRESS && key == GLFW_KEY_ESCAPE) {
      s.window.keyPressed(ui::Key::Escape, shift);
    } else {
      return;
    }
    s.dirty = true;
  });
  glfwSetWindowContentScaleCallback(handle, [](GLFWwindow* h, float x, float) {
    Session& s = sessionOf(h);
    s.reportedScale = x;
    s.dirty = true;
  });
  glfwSetWindowRefreshCallback(handle, [](GLFWwindow* h) { sessionOf(h).dirty = true; });
  // Where the window is and whether it has the focus are in the
  // accessibility snapshot, which a frame refreshes.
  glfwSetWindowPosCallback(handle, [](GLFWwindow* h, int, int) { sessionOf(h).dirty = true; });
  glfwSetWindowFocusCallback(handle, [](GLFWwindow* h, int) { sessionOf(h).dirty = true; });
  glfwSetFramebufferSizeCallback(handle,
                                 [](GLFWwindow* h, int, int) { sessionOf(h).dirty = true; });
  glfwSetWindowCloseCallback(handle, [](GLFWwindow* h) { sessionOf(h).window.beginClose(); });
}

void placeWindow(GLFWwindow* handle, const ui::Window& window, ui::Size pixels, float perCoordinate) {
  const int width = static_cast<int>(std::ceil(pixels.width / perCoordinate));
  const int height = static_cast<int>(std::ceil(pixels.height / perCoordinate));
  if (perCoordinate != 1) glfwSetWindowSize(handle, width, height);
  if (!window.centred()) return;
  GLFWmonitor* monitor = glfwGetPrimaryMonitor();
  if (!monitor) return;
  int x = 0, y = 0, areaWidth = 0, areaHeight = 0;
  glfwGetMonitorWorkarea(monitor, &x, &y, &areaWidth, &areaHeight);
  glfwSetWindowPos(handle, x + std::max(0, (areaWidth - width) / 2),
                   y + std::max(0, (areaHeight - height) / 2));
}

// After the first frame: the heap that start-up used and freed (font
// rasterisation, PNG decoding) goes back to the system.
void releaseStartUpMemory() { malloc_trim(0); }

// The window as a screen reader sees it, placed on the screen.
ui::AccessibleTree describeOnScreen(GLFWwindow* handle, const ui::Window& window, const Session& session) {
  int x = 0, y = 0, width = 0, height = 0;
  glfwGetWindowPos(handle, &x, &y);
  glfwGetWindowSize(handle, &width, &height);
  return ui::describe(window, {static_cast<float>(x), static_cast<float>(y),
                           static_cast<float>(width), static_cast<float>(height),
                           session.pixelsPerCoordinate,
                           glfwGetWindowAttrib(handle, GLFW_FOCUSED) == GLFW_TRUE});
}

// Presses from the accessibility bus join the window's input; a wanted
// snapshot needs a frame.
void takeAccessibilityRequests(atk::Accessibility* accessibility, ui::Window& window, Session& session) {
  if (!accessibility) return;
  const auto requests = accessibility->takeRequests();
  for (const std::uint64_t button : requests.presses) window.activate(button);
  if (requests.describe || !requests.presses.empty()) session.dirty = true;
}

float measurePixelsPerCoordinate(GLFWwindow* handle) {
  int coordinateWidth = 0, pixelWidth = 0;
  glfwGetWindowSize(handle, &coordinateWidth, nullptr);
  glfwGetFramebufferSize(handle, &pixelWidth, nullptr);
  return coordinateWidth > 0 && pixelWidth > 0 ? static_cast<float>(pixelWidth) / coordinateWidth
                                               : 1;
}

// Keeps the window's size limits at its minimum size, which grows while
// dialogs are open and shrinks back when they close, and the window at
// least that large.
void followMinimumSize(GLFWwindow* handle, Session& s) {
  const ui::Size minimum = s.window.minimumSize(s.style);
  const int width = static_cast<int>(std::ceil(minimum.width / s.pixelsPerCoordinate));
  const int height = static_cast<int>(std::ceil(minimum.height / s.pixelsPerCoordinate));
  if (width == s.minimumWidth && height == s.minimumHeight) return;
  s.minimumWidth = width;
  s.minimumHeight = height;
  glfwSetWindowSizeLimits(handle, width, height, GLFW_DONT_CARE, GLFW_DONT_CARE);
  int current = 0, currentHeight = 0;
  glfwGetWindowSize(handle, &current, &currentHeight);
  if (current < width || currentHeight < height) {
    glfwSetWindowSize(handle, std::max(current, width), std::max(currentHeight, height));
  }
}

// A new content scale: fonts, style and the font texture are made again at
// it, and the window keeps its size in units, so that it looks as it did,
// only sharper or coarser.
void changeScale(GLFWwindow* handle, Session& s, float scale) {
  const float ratio = scale / s.style.scale;
  const float oldPixelsPerCoordinate = s.pixelsPerCoordinate;
  s.style = ui::rebuildStyle(*ImGui::GetIO().Fonts, s.style, scale);
  s.textures.useFontAtlas(*ImGui::GetIO().Fonts);

  s.pixelsPerCoordinate = measurePixelsPerCoordinate(handle);
  int width = 0, height = 0;
  glfwGetWindowSize(handle, &width, &height);
  const float toNew = ratio * oldPixelsPerCoordinate / s.pixelsPerCoordinate;
  glfwSetWindowSize(handle, static_cast<int>(std::lround(width * toNew)),
                    static_cast<int>(std::lround(height * toNew)));
  followMinimumSize(handle, s);
}

// Draws the frame straight into the presenter's shared segment where frames
// go through one, else into `canvas`, and puts it into the window. False
// when the X display no longer takes frames.
bool drawAndPresent(const ImDrawData& data, const ui::TextureLookup& lookup, ui::Canvas& canvas,
                    x11::X11Presenter& presenter) {
  const ui::FrameSize size = ui::frameSize(data);
  if (const auto shared = presenter.frameMemory(size.width, size.height); !shared.empty()) {
    ui::render(data, lookup, shared);
    if (!presenter.presentInPlace(size.width, size.height)) return false;
    if (presenter.sharedMemory()) return true;
    // The put from the segment failed: this frame and the rest go with PutImage.
  }
  ui::render(data, lookup, canvas);
  return presenter.present(canvas);
}

// Draws a frame whenever one is due and otherwise sleeps until an event
// comes. Opens `clipboard` after the first frame, before any action runs.
// Returns when the window is closed or `stop` is set, or with an
// error text when the frames can no longer reach the X server.
std::optional<std::string> runLoop(GLFWwindow* handle, Session& session,
                                   const AppearancePortal& portal, x11::X11Presenter& presenter,
                                   std::unique_ptr<x11::X11Clipboard>& clipboard) {
  const std::atomic<bool>& stop = control().stop;
  ImGuiIO& io = ImGui::GetIO();
  ui::Window& window = session.window;
  ui::Textures& textures = session.textures;
  const ui::TextureFor texture = [&textures](const ui::ImageSource& source) {
    return textures.picture(source);
  };
  const ui::TextureLookup lookup = textures.lookup();
  ui::Canvas canvas;  // reused from frame to frame, where frames are not drawn in place
  double lastFrame = glfwGetTime();
  bool firstFrame = true;
  // Wakes the loop from the accessibility thread; ends with the loop.
  std::unique_ptr<atk::Accessibility> accessibility;
  while (!glfwWindowShouldClose(handle) && !stop) {
    if (session.dirty) {
      glfwPollEvents();
    } else {
      glfwWaitEvents();
    }
    if (glfwWindowShouldClose(handle) || stop) break;
    takeAccessibilityRequests(accessibility.get(), window, session);
    // A copy's answer, posted by the clipboard's thread, runs after a frame.
    if (window.workPosted()) session.dirty = true;
    if (const ui::Variant wanted = portal.preference(); wanted != session.style.variant) {
      ui::applyVariant(session.style, wanted);
      session.dirty = true;
    }
    if (const float reported = std::exchange(session.reportedScale, 0.0f); reported > 0) {
      if (const float scale = ui::usableScale(reported); scale != session.style.scale) {
        changeScale(handle, session, scale);
      }
    }
    if (!session.dirty) continue;
    session.dirty = false;

    int width = 0, height = 0;
    glfwGetFramebufferSize(handle, &width, &height);
    if (width <= 0 || height <= 0) continue;  // minimised
    const double now = glfwGetTime();
    io.DisplaySize = {static_cast<float>(width), static_cast<float>(height)};
    io.DeltaTime = static_cast<float>(std::max(now - lastFrame, 1e-4));
    lastFrame = now;

    ImGui::NewFrame();
    window.frame(session.style, *ImGui::GetBackgroundDrawList(),
                 {static_cast<float>(width), static_cast<float>(height)}, texture, ui::Clock::now());
    ImGui::Render();
    if (!drawAndPresent(*ImGui::GetDrawData(), lookup, canvas, presenter)) {
      return "lost the X display: it no longer takes the frames";
    }
    textures.dropUndrawn();
    if (firstFrame) {
      firstFrame = false;
      // Our own owner of the selection, never GLFW's: GLFW's keeps copies it
      // never wipes and hands whatever it holds to the clipboard manager at
      // exit. Without one, copy actions find no clipboard and copy nothing.
      // Its connection is made here, not before the map: only actions copy,
      // and the first of them runs below.
      clipboard = x11::X11Clipboard::open().value_or(nullptr);
      window.attachClipboard(clipboard.get());
      releaseStartUpMemory();
      // Only now, so that none of it competes with the start.
      accessibility = atk::Accessibility::start(wakeLoop).value_or(nullptr);
    }
    if (accessibility && accessibility->connected()) {
      accessibility->publish(describeOnScreen(handle, window, session));
    }

    // Actions change the tree, so the next frame is due at once; a dialog
    // they open or close changes the minimum size.
    if (window.runPendingActions()) {
      session.dirty = true;
      followMinimumSize(handle, session);
    }
  }
  return std::nullopt;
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

}  // namespace

std::optional<std::string> App::run(ui::Window& window) {
  // Asked first, so that the desktop answers while GLFW and the fonts get
  // ready; it lives until after the loop, and wakes the loop on a change.
  const AppearancePortal portal(wakeLoop);
  glfwSetErrorCallback(recordGlfwError);
  if (!glfwInit()) return "cannot open a window: " + lastGlfwError;

  // Fonts and layout come before the window, so that it is created at its
  // final size and never drawn at another.
  float scale = 1;
  if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) {
    glfwGetMonitorContentScale(monitor, &scale, nullptr);
  }
  ImGuiContext* context = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // nothing is written to disk
  io.LogFilename = nullptr;
  Session session{window, ui::buildStyle(*io.Fonts, ui::usableScale(scale), ui::Variant::Light)};
  session.textures.useFontAtlas(*io.Fonts);
  const ui::Size initial = window.initialSize(session.style);

  // No GL context: the frames are drawn on the CPU and put into the window
  // by the presenter.
  glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  // WM_CLASS; GLFW uses both names only when both are set.
  glfwWindowHintString(GLFW_X11_CLASS_NAME, identity_.className.c_str());
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, identity_.instanceName.c_str());
  GLFWwindow* handle = glfwCreateWindow(static_cast<int>(initial.width),
                                        static_cast<int>(initial.height), window.title().c_str(),
                                        nullptr, nullptr);
  if (!handle) {
    ImGui::DestroyContext(context);
    glfwTerminate();
    return "cannot open a window: " + lastGlfwError;
  }
  auto opened = x11::X11Presenter::open(static_cast<std::uint32_t>(glfwGetX11Window(handle)));
  if (auto* error = std::get_if<std::string>(&opened)) {
    glfwDestroyWindow(handle);
    ImGui::DestroyContext(context);
    glfwTerminate();
    return *error;
  }
  std::unique_ptr<x11::X11Presenter> presenter = std::move(std::get<0>(opened));
  setWindowIcon(handle, identity_.iconPngs);

  // Where window coordinates are not pixels (macOS), sizes are converted.
  session.pixelsPerCoordinate = measurePixelsPerCoordinate(handle);
  followMinimumSize(handle, session);
  placeWindow(handle, window, initial, session.pixelsPerCoordinate);

  glfwSetWindowUserPointer(handle, &session);
  installCallbacks(handle);
  // The clipboard's answers to copies wake the loop; the loop opens it.
  window.setWake(wakeLoop);
  std::unique_ptr<x11::X11Clipboard> clipboard;
  {
    // From here on a stop request ends the loop.
    const std::lock_guard lock(control().wake);
    control().looping = true;
  }
  // The first frame in the desktop's colours; without an answer soon, the
  // light ones, switched when the answer comes.
  portal.awaitFirstAnswer(std::chrono::milliseconds(200));
  ui::applyVariant(session.style, portal.preference());
  glfwShowWindow(handle);

  const std::optional<std::string> lost = runLoop(handle, session, portal, *presenter, clipboard);

  window.beginClose();
  window.attachClipboard(nullptr);
  {
    const std::lock_guard lock(control().wake);
    control().looping = false;
  }
  presenter.reset();
  ImGui::DestroyContext(context);
  glfwDestroyWindow(handle);
  glfwTerminate();
  // With the window gone from the screen: a plain text goes to the
  // clipboard manager here.
  clipboard.reset();
  return lost;
}

bool App::requestStop() {
  LoopControl& c = control();
  const std::lock_guard lock(c.wake);
  if (!c.looping) return false;
  c.stop = true;
  glfwPostEmptyEvent();
  return true;
}

}  // namespace desktop
