// The CPU renderer against ImGui's OpenGL 3 backend, the reference: the same
// draw data drawn by both, the reference into an offscreen framebuffer of a
// hidden GLFW window (Mesa's llvmpipe under Xvfb), compared pixel by pixel.
//
// Needs a display with GLX; CTest runs it inside a private Xvfb.
#include <gtest/gtest.h>

#define GL_GLEXT_PROTOTYPES
#include <GL/glcorearb.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "desktop/null/null_headless.h"
#include "cmd/keywindow.h"
#include "support/clipboards.h"
#include "support/random_sources.h"
#include "ui/renderer.h"
#include "ui/widgets.h"
#include "ui/window.h"

namespace {

// A hidden window whose GL 3.2 core context draws into a framebuffer object.
class GlContext {
 public:
  GlContext() {
    if (!glfwInit()) return;
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    window_ = glfwCreateWindow(16, 16, "reference", nullptr, nullptr);
    if (window_) glfwMakeContextCurrent(window_);
  }
  GlContext(const GlContext&) = delete;
  GlContext& operator=(const GlContext&) = delete;
  ~GlContext() {
    if (window_) glfwDestroyWindow(window_);
    glfwTerminate();
  }
  [[nodiscard]] bool ready() const { return window_ != nullptr; }

 private:
  GLFWwindow* window_ = nullptr;
};

GlContext& gl() {
  static GlContext context;
  return context;
}

// A texture as the application's textures were made: GL_LINEAR, clamped to
// the edge, RGBA bytes.
GLuint uploadPicture(const ui::TextureView& view) {
  GLuint name = 0;
  glGenTextures(1, &name);
  glBindTexture(GL_TEXTURE_2D, name);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, view.width, view.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
               view.rgba.data());
  return name;
}

// Draws `data` with the OpenGL 3 backend into a framebuffer of its size,
// cleared to opaque black as the CPU renderer's canvas starts, and reads it
// back as a Canvas (rows from the top). The draw data's texture ids are the
// CPU renderer's; they are mapped to GL textures for the draw: the font
// atlas to the backend's own font texture, pictures to ones made here.
ui::Canvas reference(ImDrawData& data, const ui::TextureLookup& textures) {
  ImGuiIO& io = ImGui::GetIO();
  const ImTextureID atlasId = io.Fonts->TexID;
  ImGui_ImplOpenGL3_Init("#version 150");
  ImGui_ImplOpenGL3_NewFrame();  // makes the shaders and the font texture
  const ImTextureID fontTexture = io.Fonts->TexID;

  std::map<ImTextureID, GLuint> pictures;
  std::vector<std::pair<ImDrawCmd*, ImTextureID>> renamed;
  for (int n = 0; n < data.CmdListsCount; ++n) {
    for (ImDrawCmd& cmd : data.CmdLists[n]->CmdBuffer) {
      renamed.emplace_back(&cmd, cmd.TextureId);
      if (cmd.TextureId == atlasId) {
        cmd.TextureId = fontTexture;
      } else if (const ui::TextureView* view = textures(cmd.TextureId)) {
        auto [it, added] = pictures.try_emplace(cmd.TextureId, 0);
        if (added) it->second = uploadPicture(*view);
        cmd.TextureId = reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(it->second));
      }
    }
  }

  const int width = static_cast<int>(data.DisplaySize.x * data.FramebufferScale.x);
  const int height = static_cast<int>(data.DisplaySize.y * data.FramebufferScale.y);
  GLuint target = 0, framebuffer = 0;
  glGenTextures(1, &target);
  glBindTexture(GL_TEXTURE_2D, target);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glGenFramebuffers(1, &framebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target, 0);
  EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), GLenum{GL_FRAMEBUFFER_COMPLETE});
  glViewport(0, 0, width, height);
  glDisable(GL_SCISSOR_TEST);
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(&data);

  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  ui::Canvas out{width, height, std::vector<std::uint32_t>(rgba.size() / 4)};
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* row = &rgba[static_cast<std::size_t>(height - 1 - y) * width * 4];
    for (int x = 0; x < width; ++x) {
      const std::uint8_t* p = row + static_cast<std::size_t>(x) * 4;
      out.pixels[static_cast<std::size_t>(y) * width + x] =
          std::uint32_t{p[3]} << 24 | std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
    }
  }

  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &framebuffer);
  glDeleteTextures(1, &target);
  for (const auto& [id, name] : pictures) glDeleteTextures(1, &name);
  for (const auto& [cmd, id] : renamed) cmd->TextureId = id;
  ImGui_ImplOpenGL3_Shutdown();
  io.Fonts->SetTexID(atlasId);
  EXPECT_EQ(glGetError(), GLenum{GL_NO_ERROR});
  return out;
}

// How far two canvases of one size are apart, over the colour channels
// (alpha is not shown on screen).
struct Difference {
  double withinTwo = 0;  // share of pixels with every channel within 2 levels
  int worst = 0;         // the largest difference of any channel
  int worstX = -1;
  int worstY = -1;
};

Difference compare(const ui::Canvas& a, const ui::Canvas& b) {
  Difference d;
  if (a.width != b.width || a.height != b.height || a.pixels.empty()) {
    d.worst = 255;
    return d;
  }
  std::size_t close = 0;
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      const std::uint32_t p = a.at(x, y);
      const std::uint32_t q = b.at(x, y);
      int most = 0;
      for (int shift = 0; shift < 24; shift += 8) {
        most = std::max(most, std::abs(static_cast<int>((p >> shift) & 0xFF) -
                                       static_cast<int>((q >> shift) & 0xFF)));
      }
      if (most <= 2) ++close;
      if (most > d.worst) d = {0, most, x, y};
    }
  }
  d.withinTwo = static_cast<double>(close) / static_cast<double>(a.pixels.size());
  return d;
}

std::string describe(const ui::Canvas& canvas, int x, int y) {
  if (x < 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "#%06x", canvas.at(x, y) & 0xFFFFFF);
  return text;
}

class Fidelity : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(gl().ready()) << "no GL 3.2 context: is there a display?"; }

  // Renders the last frame both ways and checks the thresholds.
  static Difference check(const std::string& name, const ui::TextureLookup& textures) {
    ui::Canvas ours;
    ui::render(*ImGui::GetDrawData(), textures, ours);
    const ui::Canvas theirs = reference(*ImGui::GetDrawData(), textures);
    const Difference d = compare(ours, theirs);
    std::printf("  %-34s %4dx%-4d %8.4f %% within 2, worst %3d at (%d, %d): ours %s, GL %s\n",
                name.c_str(), ours.width, ours.height, d.withinTwo * 100, d.worst, d.worstX,
                d.worstY, describe(ours, d.worstX, d.worstY).c_str(),
                describe(theirs, d.worstX, d.worstY).c_str());
    EXPECT_GE(d.withinTwo, 0.995) << name;
    EXPECT_LE(d.worst, 32) << name;
    return d;
  }
};

enum class Screen { Main, KeyDialog, Confirmation };

// The three screens of the key window, at each scale, in both variants.
TEST_F(Fidelity, KeyWindowScreensMatchTheOpenGlBackend) {
  struct Case {
    Screen screen;
    const char* name;
  };
  const Case screens[] = {{Screen::Main, "main window"},
                          {Screen::KeyDialog, "key dialog"},
                          {Screen::Confirmation, "confirmation"}};
  const float scales[] = {1.0f, 1.5f, 2.0f};
  const std::pair<ui::Variant, const char*> variants[] = {{ui::Variant::Light, "light"},
                                                          {ui::Variant::Dark, "dark"}};
  std::printf("  %-34s %9s %10s\n", "frame", "pixels", "fidelity");
  for (const auto& [variant, variantName] : variants) {
    for (const float scale : scales) {
      for (const Case& c : screens) {
        const std::string name = std::string(c.name) + " " + std::to_string(scale).substr(0, 3) +
                                 "x " + variantName;
        SCOPED_TRACE(name);
        desktop::Headless headless(scale, variant);
        ui::Window window{keywindow::windowTitle};
        keys::SelfTest& selfTest = keys::processSelfTest();
        // The same key every run, so that every run draws the same texts; a
        // clipboard that takes the copies, so that they open the confirmation.
        keywindow::buildMainWindow(window, test_support::fixedRandom, selfTest);
        test_support::AcceptingClipboard clipboard;
        window.attachClipboard(&clipboard);
        const ui::Size size = window.initialSize(headless.style());
        headless.frame(window, size);
        if (c.screen != Screen::Main) {
          auto& box = dynamic_cast<ui::VBox&>(*window.content());
          headless.click(window, dynamic_cast<ui::Button&>(*box.children().at(1)), size);
          headless.frame(window, size);
          ASSERT_EQ(window.dialogs().size(), 1u);
        }
        if (c.screen == Screen::Confirmation) {
          auto& box = dynamic_cast<ui::VBox&>(window.dialogs().at(0)->content());
          headless.advance(std::chrono::milliseconds(400));  // past the new-dialog guard
          headless.click(window, dynamic_cast<ui::Button&>(*box.children().at(1)), size);
          headless.frame(window, size);
          ASSERT_EQ(window.dialogs().size(), 2u);
        }
        // A size that a dialog made larger, as the window follows it.
        const ui::Size shown{std::max(size.width, window.minimumSize(headless.style()).width),
                             std::max(size.height, window.minimumSize(headless.style()).height)};
        headless.frame(window, shown);
        check(name, headless.textures().lookup());
      }
    }
  }
}

// Frames made to hit what goes wrong in a rasteriser: each is one draw list
// drawn by both renderers.
TEST_F(Fidelity, EdgeCasesMatchTheOpenGlBackend) {
  desktop::Headless headless;
  // 4 x 3 texels, each of its own colour, some of them translucent.
  const std::uint8_t texels[] = {
      255, 0,   0,   255, 0,   255, 0,   255, 0,   0,   255, 255, 255, 255, 255, 255,
      0,   0,   0,   0,   255, 255, 0,   128, 0,   255, 255, 255, 255, 0,   255, 30,
      90,  40,  200, 255, 10,  200, 90,  0,   250, 250, 250, 255, 0,   0,   0,   255};
  const ui::TextureView picture{4, 3, texels};
  const ImTextureID pictureId = const_cast<ui::TextureView*>(&picture);
  const ui::TextureLookup lookup = [&](ImTextureID id) -> const ui::TextureView* {
    return id == pictureId ? &picture : headless.textures().find(id);
  };
  struct Case {
    const char* name;
    std::function<void(ImDrawList&)> draw;
  };
  const ImU32 red = IM_COL32(255, 0, 0, 255);
  const ImU32 halfBlue = IM_COL32(0, 0, 255, 128);
  const Case cases[] = {
      // A clip rectangle that cuts a triangle, at fractional bounds (the
      // backend truncates them).
      {"clip cuts a triangle",
       [&](ImDrawList& l) {
         l.PushClipRect({10.7f, 12.3f}, {50.5f, 40.9f});
         l.AddTriangleFilled({0, 0}, {60, 8}, {20, 60}, red);
         l.PopClipRect();
       }},
      // Two half-transparent triangles sharing an edge through pixel
      // centres: a pixel drawn twice would be darker, one drawn by
      // neither would stay black.
      {"shared edge drawn once",
       [&](ImDrawList& l) {
         l.AddTriangleFilled({4.5f, 4.5f}, {60.5f, 4.5f}, {4.5f, 60.5f}, halfBlue);
         l.AddTriangleFilled({60.5f, 4.5f}, {60.5f, 60.5f}, {4.5f, 60.5f}, halfBlue);
         l.AddTriangleFilled({30.5f, 2.5f}, {62.5f, 34.5f}, {30.5f, 62.5f}, halfBlue);
         l.AddTriangleFilled({30.5f, 2.5f}, {30.5f, 62.5f}, {0.5f, 34.5f}, halfBlue);
       }},
      // Rectangles with edges on pixel centres, between them and on
      // boundaries; the fill rule decides the rows and columns at the edges.
      {"rectangles on and off centres",
       [&](ImDrawList& l) {
         l.AddRectFilled({2.5f, 2.5f}, {20.5f, 20.5f}, red);
         l.AddRectFilled({22.25f, 3.75f}, {40.75f, 19.25f}, halfBlue);
         l.AddRectFilled({42, 2}, {60, 20}, IM_COL32(0, 255, 0, 200));
         l.AddRectFilled({60, 40}, {2, 22}, IM_COL32(255, 255, 0, 255));  // mirrored
       }},
      // Colours interpolated across a triangle, and the antialiased fringes
      // and rounded corners ImGui draws.
      {"gradients, fringes and corners",
       [&](ImDrawList& l) {
         l.AddRectFilledMultiColor({2, 2}, {62, 30}, red, IM_COL32(0, 255, 0, 255),
                                   IM_COL32(0, 0, 255, 128), IM_COL32(255, 255, 255, 0));
         l.AddCircleFilled({20, 46}, 13.3f, IM_COL32(200, 120, 40, 255));
         l.AddRect({36.3f, 34.6f}, {61.2f, 61.7f}, IM_COL32(255, 255, 255, 255), 6, 0, 1.5f);
       }},
      // A picture of distinct texels, magnified and shifted by fractions:
      // samples between texels, on the edge and beyond it (clamped).
      {"texture edges",
       [&](ImDrawList& l) {
         l.AddImage(pictureId, {0.3f, 0.6f}, {40.7f, 31.2f});
         l.AddImage(pictureId, {2, 34}, {62, 62}, {-0.4f, -0.3f}, {1.3f, 1.6f},
                    IM_COL32(255, 128, 0, 220));
         l.AddImage(pictureId, {44.5f, 2.5f}, {48.5f, 5.5f});  // texel for pixel
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = {64, 64};
    io.DeltaTime = 1.0f / 60;
    ImGui::NewFrame();
    c.draw(*ImGui::GetBackgroundDrawList());
    ImGui::Render();
    const Difference d = check(c.name, lookup);
    // Small frames: the thresholds above allow 20 pixels of 4096 to be off
    // by up to 32. Here the fill rule and the clip must hold everywhere.
    EXPECT_LE(d.worst, 2) << c.name;
  }
}

}  // namespace
