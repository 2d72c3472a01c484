// The textures a frame draws with, kept in memory for the CPU renderer: the
// font atlas and the pictures (decoded PNGs). The ImTextureID values handed
// out are addresses of TextureViews owned here, valid until the texture is
// dropped or the Textures object goes away.
//
// Main thread only, as ImGui's context and the window are.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "ui/renderer.h"
#include "ui/widgets.h"

namespace ui {

class Textures {
 public:
  Textures() = default;
  Textures(const Textures&) = delete;
  Textures& operator=(const Textures&) = delete;

  // Takes `atlas`'s RGBA32 pixels, building them if the atlas has none, and
  // sets its texture id. The pixels stay the atlas's: call again after the
  // atlas is built anew (a new scale) and do not clear its texture data
  // while frames draw. The atlas's 8-bit alpha copy, from which the RGBA32
  // pixels were made and which nothing draws with, is freed.
  void useFontAtlas(ImFontAtlas& atlas);

  // The texture for a picture, decoded when a frame first asks for it and
  // kept while frames ask for it; null when the PNG does not decode, which
  // draws nothing.
  ImTextureID picture(const ImageSource& source);

  // After each frame: frees the pictures it did not ask for (the light logo
  // after a switch to dark, the 1x one after a move to a scaled screen).
  void dropUndrawn();

  // What the renderer samples for an id handed out here; null for any other.
  [[nodiscard]] const TextureView* find(ImTextureID id) const;
  [[nodiscard]] TextureLookup lookup() const {
    return [this](ImTextureID id) { return find(id); };
  }

 private:
  struct Picture {
    Pixels pixels;
    TextureView view;
    bool drawn = false;
  };
  TextureView font_;
  // Keyed by the PNG bytes, which outlive every image that shows them;
  // null entries did not decode.
  std::unordered_map<const std::uint8_t*, std::unique_ptr<Picture>> pictures_;
};

}  // namespace ui
