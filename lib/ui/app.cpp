#include "app.h"

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>
#include <malloc.h>
#include <stb_image.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "x11_clipboard.h"

namespace ui {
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

void recordGlfwError(int, const char* description) { lastGlfwError = description; }

// What the callbacks reach through the GLFW window's user pointer.
struct Session {
  Window& window;
  float pixelsPerCoordinate = 1;  // framebuffer pixels per window coordinate
  bool dirty = true;              // a frame is due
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
      s.window.keyPressed(Key::Tab, shift);
    } else if (action == GLFW_PRESS && (key == GLFW_KEY_ENTER || key == GLFW_KEY_KP_ENTER)) {
      s.window.keyPressed(Key::Enter, shift);
    } else if (action == GLFW_PRESS && key == GLFW_KEY_SPACE) {
      s.window.keyPressed(Key::Space, shift);
    } else if (action == GLFW_PRESS && key == GLFW_KEY_ESCAPE) {
      s.window.keyPressed(Key::Escape, shift);
    } else {
      return;
    }
    s.dirty = true;
  });
  glfwSetWindowRefreshCallback(handle, [](GLFWwindow* h) { sessionOf(h).dirty = true; });
  glfwSetFramebufferSizeCallback(handle,
                                 [](GLFWwindow* h, int, int) { sessionOf(h).dirty = true; });
  glfwSetWindowCloseCallback(handle, [](GLFWwindow* h) { sessionOf(h).window.beginClose(); });
}

// The logo and any other image become textures on first use; they live as
// long as the loop.
class Textures {
 public:
  Textures() = default;
  Textures(const Textures&) = delete;
  Textures& operator=(const Textures&) = delete;
  ~Textures() {
    for (const auto& [image, name] : names_) glDeleteTextures(1, &name);
  }

  ImTextureID operator()(const Image& image) {
    auto [it, added] = names_.try_emplace(&image, 0);
    if (added) {
      glGenTextures(1, &it->second);
      glBindTexture(GL_TEXTURE_2D, it->second);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
      glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image.pixelWidth(), image.pixelHeight(), 0, GL_RGBA,
                   GL_UNSIGNED_BYTE, image.pixels().data());
    }
    return reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(it->second));
  }

 private:
  std::unordered_map<const Image*, GLuint> names_;
};

void placeWindow(GLFWwindow* handle, const Window& window, Size pixels, float perCoordinate) {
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

// After the first frame the font atlas lives on in its GL texture, and the
// driver has compiled its shaders: the atlas's pixels in memory and the
// heap the compiler freed go back to the system.
void releaseStartUpMemory() {
  ImGui::GetIO().Fonts->ClearTexData();
  malloc_trim(0);
}

// Draws a frame whenever one is due and otherwise sleeps until an event
// comes. Returns when the window is closed or `stop` is set.
void runLoop(GLFWwindow* handle, Window& window, const Style& style, Session& session) {
  const std::atomic<bool>& stop = control().stop;
  ImGuiIO& io = ImGui::GetIO();
  Textures textures;
  const std::function<ImTextureID(const Image&)> texture = [&textures](const Image& image) {
    return textures(image);
  };
  double lastFrame = glfwGetTime();
  bool firstFrame = true;
  while (!glfwWindowShouldClose(handle) && !stop) {
    if (session.dirty) {
      glfwPollEvents();
    } else {
      glfwWaitEvents();
    }
    if (glfwWindowShouldClose(handle) || stop) break;
    if (!session.dirty) continue;
    session.dirty = false;

    int width = 0, height = 0;
    glfwGetFramebufferSize(handle, &width, &height);
    if (width <= 0 || height <= 0) continue;  // minimised
    const double now = glfwGetTime();
    io.DisplaySize = {static_cast<float>(width), static_cast<float>(height)};
    io.DeltaTime = static_cast<float>(std::max(now - lastFrame, 1e-4));
    lastFrame = now;

    ImGui_ImplOpenGL3_NewFrame();
    ImGui::NewFrame();
    window.frame(style, *ImGui::GetBackgroundDrawList(),
                 {static_cast<float>(width), static_cast<float>(height)}, texture, Clock::now());
    ImGui::Render();
    glViewport(0, 0, width, height);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(handle);
    if (firstFrame) {
      firstFrame = false;
      releaseStartUpMemory();
    }

    // Actions change the tree, so the next frame is due at once.
    if (window.runPendingActions()) session.dirty = true;
  }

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

std::optional<std::string> App::run(Window& window, Variant variant) {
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
  const Style style = buildStyle(*io.Fonts, std::max(scale, 0.5f), variant);
  const Size initial = window.initialSize(style);
  const Size minimum = window.minimumSize(style);

  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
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
  setWindowIcon(handle, identity_.iconPngs);
  glfwMakeContextCurrent(handle);
  glfwSwapInterval(1);
  ImGui_ImplOpenGL3_Init("#version 150");

  // Where window coordinates are not pixels (macOS), sizes are converted.
  int coordinateWidth = 0, pixelWidth = 0;
  glfwGetWindowSize(handle, &coordinateWidth, nullptr);
  glfwGetFramebufferSize(handle, &pixelWidth, nullptr);
  Session session{window};
  session.pixelsPerCoordinate =
      coordinateWidth > 0 ? static_cast<float>(pixelWidth) / coordinateWidth : 1;
  glfwSetWindowSizeLimits(
      handle, static_cast<int>(std::ceil(minimum.width / session.pixelsPerCoordinate)),
      static_cast<int>(std::ceil(minimum.height / session.pixelsPerCoordinate)), GLFW_DONT_CARE,
      GLFW_DONT_CARE);
  placeWindow(handle, window, initial, session.pixelsPerCoordinate);

  glfwSetWindowUserPointer(handle, &session);
  installCallbacks(handle);
  // Our own owner of the selection, never GLFW's: GLFW's keeps copies it
  // never wipes and hands whatever it holds to the clipboard manager at
  // exit. Without one, copy actions find no clipboard and copy nothing.
  std::unique_ptr<X11Clipboard> clipboard = X11Clipboard::open();
  window.attachClipboard(clipboard.get());
  {
    // From here on a stop request ends the loop.
    const std::lock_guard lock(control().wake);
    control().looping = true;
  }
  glfwShowWindow(handle);

  runLoop(handle, window, style, session);

  window.beginClose();
  window.attachClipboard(nullptr);
  {
    const std::lock_guard lock(control().wake);
    control().looping = false;
  }
  ImGui_ImplOpenGL3_Shutdown();
  ImGui::DestroyContext(context);
  glfwDestroyWindow(handle);
  glfwTerminate();
  // With the window gone from the screen: a plain text goes to the
  // clipboard manager here.
  clipboard.reset();
  return std::nullopt;
}

bool App::requestStop() {
  LoopControl& c = control();
  const std::lock_guard lock(c.wake);
  if (!c.looping) return false;
  c.stop = true;
  glfwPostEmptyEvent();
  return true;
}

}  // namespace ui
