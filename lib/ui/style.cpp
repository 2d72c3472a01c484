#include "ui/style.h"

#include <algorithm>
#include <cmath>

#include "quillet_font_mono_bold.h"
#include "quillet_font_sans.h"
#include "quillet_font_sans_bold.h"

namespace ui {

Theme themeFor(Variant variant) {
  if (variant == Variant::Dark) {
    return {
        .background = IM_COL32(30, 34, 40, 255),
        .foreground = IM_COL32(230, 233, 237, 255),
        .button = IM_COL32(44, 50, 58, 255),
        .buttonBorder = IM_COL32(64, 72, 82, 255),
        .buttonHover = IM_COL32(54, 61, 70, 255),
        .buttonPressed = IM_COL32(65, 73, 85, 255),
        .focus = IM_COL32(91, 155, 255, 255),
        .dialog = IM_COL32(39, 44, 51, 255),
        .dialogBorder = IM_COL32(70, 78, 90, 255),
        .shade = IM_COL32(0, 0, 0, 128),
        .titleBar = IM_COL32(22, 25, 30, 255),
        .titleBarInactive = IM_COL32(36, 40, 47, 255),
    };
  }
  return {
      .background = IM_COL32(244, 246, 248, 255),
      .foreground = IM_COL32(30, 37, 48, 255),
      .button = IM_COL32(255, 255, 255, 255),
      .buttonBorder = IM_COL32(201, 209, 218, 255),
      .buttonHover = IM_COL32(232, 238, 245, 255),
      .buttonPressed = IM_COL32(213, 224, 236, 255),
      .focus = IM_COL32(45, 108, 223, 255),
      .dialog = IM_COL32(255, 255, 255, 255),
      .dialogBorder = IM_COL32(201, 209, 218, 255),
      .shade = IM_COL32(16, 24, 32, 96),
      .titleBar = IM_COL32(225, 230, 236, 255),
      .titleBarInactive = IM_COL32(238, 241, 244, 255),
  };
}

namespace {

// Printable ASCII: every text the program shows, and all the embedded
// faces hold.
constexpr ImWchar asciiRange[] = {0x20, 0x7E, 0};

ImFont* addFont(ImFontAtlas& atlas, const unsigned char* data, std::size_t size, float pixels) {
  ImFontConfig config;
  config.FontDataOwnedByAtlas = false;  // embedded, read-only, never freed
  config.PixelSnapH = true;
  // ImGui only reads the data when it does not own it.
  return atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(data), static_cast<int>(size),
                                    pixels, &config, asciiRange);
}

}  // namespace

Style buildStyle(ImFontAtlas& atlas, float scale, Variant variant) {
  Style style;
  style.scale = scale;
  applyVariant(style, variant);
  style.textSize = textSizeUnits * scale;
  style.regular = addFont(atlas, quillet_font_sans, quillet_font_sans_size, style.textSize);
  style.bold = addFont(atlas, quillet_font_sans_bold, quillet_font_sans_bold_size, style.textSize);
  style.monoBold =
      addFont(atlas, quillet_font_mono_bold, quillet_font_mono_bold_size, style.textSize);
  atlas.Build();
  style.padding = 8 * scale;
  style.innerPadding = 4 * scale;
  style.spacing = 6 * scale;
  style.buttonPaddingX = 12 * scale;
  style.buttonPaddingY = 8 * scale;
  style.iconSize = 12 * scale;
  style.iconGap = 6 * scale;
  style.rounding = 4 * scale;
  style.focusWidth = 2 * scale;
  return style;
}

Style rebuildStyle(ImFontAtlas& atlas, const Style& old, float scale) {
  atlas.Clear();
  return buildStyle(atlas, scale, old.variant);
}

float usableScale(float reported) {
  if (!std::isfinite(reported)) return 1;
  return std::clamp(reported, 0.5f, 4.0f);
}

void applyVariant(Style& style, Variant variant) {
  style.variant = variant;
  style.theme = themeFor(variant);
}

}  // namespace ui
