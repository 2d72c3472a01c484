#include "ui/textures.h"

namespace ui {

void Textures::useFontAtlas(ImFontAtlas& atlas) {
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  atlas.GetTexDataAsRGBA32(&pixels, &width, &height);
  // The atlas keeps the alpha copy for a backend that uploads it; ours
  // samples the RGBA32 pixels only, and ImGui makes neither again from the
  // other once both exist.
  IM_FREE(atlas.TexPixelsAlpha8);
  atlas.TexPixelsAlpha8 = nullptr;
  font_ = {};
  if (pixels && width > 0 && height > 0) {
    font_ = {width, height, {pixels, static_cast<std::size_t>(width) * height * 4}};
  }
  atlas.SetTexID(&font_);
}

ImTextureID Textures::picture(const ImageSource& source) {
  auto [it, added] = pictures_.try_emplace(source.png.data());
  if (added) {
    if (auto pixels = decodePng(source.png)) {
      auto picture = std::make_unique<Picture>();
      picture->pixels = std::move(*pixels);
      picture->view = {picture->pixels.width, picture->pixels.height, picture->pixels.rgba};
      it->second = std::move(picture);
    }
  }
  if (!it->second) return nullptr;
  it->second->drawn = true;
  return &it->second->view;
}

void Textures::dropUndrawn() {
  for (auto it = pictures_.begin(); it != pictures_.end();) {
    if (it->second && !it->second->drawn) {
      it = pictures_.erase(it);
    } else {
      if (it->second) it->second->drawn = false;
      ++it;
    }
  }
}

const TextureView* Textures::find(ImTextureID id) const {
  if (!id) return nullptr;
  if (id == &font_) return font_.width > 0 ? &font_ : nullptr;
  for (const auto& [png, picture] : pictures_) {
    if (picture && id == &picture->view) return &picture->view;
  }
  return nullptr;
}

}  // namespace ui
