// The look of the widget layer: one theme of our own in a light and a dark
// variant, the three embedded DejaVu faces, and the metrics, all turned into
// pixels at the window's content scale.
//
// Everything here is plain data read on the main thread while drawing.
#pragma once

#include <imgui.h>

namespace ui {

enum class Variant { Light, Dark };

// Colours of one variant, as ImGui packed colours (IM_COL32).
struct Theme {
  ImU32 background;
  ImU32 foreground;
  ImU32 button;
  ImU32 buttonBorder;
  ImU32 buttonHover;
  ImU32 buttonPressed;
  ImU32 focus;
  ImU32 dialog;
  ImU32 dialogBorder;
  ImU32 shade;
  ImU32 titleBar;          // our own title bar, the window focused
  ImU32 titleBarInactive;  // and not
};

[[nodiscard]] Theme themeFor(Variant variant);

// Sizes in device-independent units; Style holds them in pixels.
inline constexpr float textSizeUnits = 13;

struct Style {
  float scale = 1;  // pixels per unit
  Variant variant = Variant::Light;
  Theme theme{};  // themeFor(variant)
  ImFont* regular = nullptr;   // DejaVu Sans
  ImFont* bold = nullptr;      // DejaVu Sans Bold
  ImFont* monoBold = nullptr;  // DejaVu Sans Mono Bold
  float textSize = 0;          // font size in pixels
  float padding = 0;           // around window content, inside dialog boxes
  float innerPadding = 0;      // a label's margins
  float spacing = 0;           // between neighbours in a box
  float buttonPaddingX = 0;
  float buttonPaddingY = 0;
  float iconSize = 0;
  float iconGap = 0;
  float rounding = 0;
  float focusWidth = 0;
};

// Adds the three faces to `atlas` at textSizeUnits x scale pixels (so text is
// rasterised at the scale, not magnified), builds the atlas so that text can
// be measured at once, and returns the style for `variant`. The atlas keeps
// pointers into the embedded font data, which lives for the process. Call
// once per atlas, or after clearing it (rebuildStyle).
[[nodiscard]] Style buildStyle(ImFontAtlas& atlas, float scale, Variant variant);

// For a new scale: clears `atlas` (every ImFont of the old style dies with
// it) and builds it and the style again at `scale`, keeping the variant.
// Whoever rendered the atlas must upload it again.
[[nodiscard]] Style rebuildStyle(ImFontAtlas& atlas, const Style& old, float scale);

// The scale to build a style at for a content scale the platform reported:
// 1 for what is no finite number, else clamped to 0.5 .. 4 (beyond which the
// fonts would cost more memory than any screen needs).
[[nodiscard]] float usableScale(float reported);

// Switches the colours to `variant`; fonts and metrics stay.
void applyVariant(Style& style, Variant variant);

}  // namespace ui
