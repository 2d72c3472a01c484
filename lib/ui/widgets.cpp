#include "ui/widgets.h"

#include <stb_image.h>

#include <algorithm>
#include <cassert>
#include <cmath>

namespace ui {

std::uint64_t newIdentity() {
  static std::uint64_t last = 0;
  return ++last;
}

namespace {

float measure(const ImFont& font, float size, std::string_view text) {
  return font.CalcTextSizeA(size, FLT_MAX, 0, text.data(), text.data() + text.size()).x;
}

// ImGui advances by whole glyphs without kerning, so the width of a prefix
// is the sum of its characters' advances.
float advance(const ImFont& font, float size, char c) {
  return font.GetCharAdvance(static_cast<unsigned char>(c)) * size / font.FontSize;
}

void drawLines(ImDrawList& list, const ImFont& font, float size, ImVec2 at, ImU32 colour,
               const std::vector<std::string_view>& lines) {
  for (const auto line : lines) {
    list.AddText(&font, size, at, colour, line.data(), line.data() + line.size());
    at.y += size;
  }
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return lines;
    start = end + 1;
  }
}

void drawIcon(ImDrawList& list, const Style& style, Icon icon, ImVec2 at, ImU32 ink,
              ImU32 paper) {
  const float s = style.iconSize;
  const float stroke = std::max(1.0f, 1.6f * style.scale);
  switch (icon) {
    case Icon::None:
      return;
    case Icon::Add: {
      const float mid = s / 2;
      list.AddLine({at.x + mid, at.y + 1}, {at.x + mid, at.y + s - 1}, ink, stroke + 0.4f);
      list.AddLine({at.x + 1, at.y + mid}, {at.x + s - 1, at.y + mid}, ink, stroke + 0.4f);
      return;
    }
    case Icon::Copy: {
      // Two sheets: the one behind up and left, the front one covering it.
      const float sheet = s * 0.68f;
      const float round = 1.5f * style.scale;
      list.AddRect({at.x, at.y}, {at.x + sheet, at.y + sheet}, ink, round, 0, stroke);
      const ImVec2 front{at.x + s - sheet, at.y + s - sheet};
      list.AddRectFilled(front, {at.x + s, at.y + s}, paper, round);
      list.AddRect(front, {at.x + s, at.y + s}, ink, round, 0, stroke);
      return;
    }
  }
}

}  // namespace

std::vector<std::string_view> wrapText(const ImFont& font, float size, std::string_view text,
                                       float width) {
  std::vector<std::string_view> out;
  for (std::string_view line : splitLines(text)) {
    while (measure(font, size, line) > width && line.size() > 1) {
      float used = 0;
      std::size_t fit = 0;  // characters that fit
      std::size_t lastBlank = std::string_view::npos;
      while (fit < line.size()) {
        const float next = used + advance(font, size, line[fit]);
        if (next > width) break;
        if (line[fit] == ' ') lastBlank = fit;
        used = next;
        ++fit;
      }
      // A blank right after the fitting part is a break point too.
      if (fit < line.size() && line[fit] == ' ') lastBlank = fit;
      if (lastBlank != std::string_view::npos && lastBlank > 0) {
        out.push_back(line.substr(0, lastBlank));
        line.remove_prefix(lastBlank + 1);
      } else {
        fit = std::max<std::size_t>(fit, 1);
        out.push_back(line.substr(0, fit));
        line.remove_prefix(fit);
      }
    }
    out.push_back(line);
  }
  return out;
}

// Label

Label::Label(secret::String text) : text_(std::move(text)) {}

ImFont* Label::font(const Style& style) const {
  if (monospace_) return style.monoBold;  // the only monospace face we ship
  return bold_ ? style.bold : style.regular;
}

Size Label::minSize(const Style& style) const {
  const auto lines = splitLines(text_);
  float widest = 0;
  for (const auto line : lines) widest = std::max(widest, measure(*font(style), style.textSize, line));
  const float margins = 2 * style.innerPadding;
  return {(wrapping_ ? 0 : widest) + margins,
          static_cast<float>(lines.size()) * style.textSize + margins};
}

float Label::heightFor(const Style& style, float width) const {
  if (!wrapping_) return minSize(style).height;
  const auto lines = wrapText(*font(style), style.textSize, text_, width - 2 * style.innerPadding);
  return static_cast<float>(lines.size()) * style.textSize + 2 * style.innerPadding;
}

void Label::arrange(const Style& style, Rect area) {
  area_ = area;
  lines_ = wrapping_ ? wrapText(*font(style), style.textSize, text_,
                                area.width - 2 * style.innerPadding)
                     : splitLines(text_);
}

void Label::draw(DrawState& state) const {
  const Style& style = state.style;
  state.list.PushClipRect({area_.x, area_.y}, {area_.x + area_.width, area_.y + area_.height},
                          true);
  drawLines(state.list, *font(style), style.textSize,
            {area_.x + style.innerPadding, area_.y + style.innerPadding}, style.theme.foreground,
            lines_);
  state.list.PopClipRect();
}

// Button

Button::Button(std::string text, Icon icon, std::function<void()> action)
    : text_(std::move(text)), icon_(icon), action_(std::move(action)) {}

Size Button::minSize(const Style& style) const {
  const float textWidth = measure(*style.regular, style.textSize, text_);
  const float iconWidth = icon_ == Icon::None ? 0 : style.iconSize + style.iconGap;
  return {textWidth + iconWidth + 2 * style.buttonPaddingX,
          std::max(style.textSize, style.iconSize) + 2 * style.buttonPaddingY};
}

void Button::draw(DrawState& state) const {
  const Style& style = state.style;
  const Theme& theme = style.theme;
  const ImVec2 min{area_.x, area_.y};
  const ImVec2 max{area_.x + area_.width, area_.y + area_.height};
  const ImU32 fill = state.armed == this && state.hovered == this ? theme.buttonPressed
                     : state.hovered == this                      ? theme.buttonHover
                                                                  : theme.button;
  state.list.AddRectFilled(min, max, fill, style.rounding);
  state.list.AddRect(min, max, theme.buttonBorder, style.rounding);
  if (state.focused == this) {
    const float inset = style.focusWidth / 2;
    state.list.AddRect({min.x + inset, min.y + inset}, {max.x - inset, max.y - inset},
                       theme.focus, style.rounding, 0, style.focusWidth);
  }

  const float textWidth = measure(*style.regular, style.textSize, text_);
  const float iconWidth = icon_ == Icon::None ? 0 : style.iconSize + style.iconGap;
  const float x = std::round(area_.x + (area_.width - textWidth - iconWidth) / 2);
  const float midY = area_.y + area_.height / 2;
  state.list.PushClipRect(min, max, true);
  drawIcon(state.list, style, icon_, {x, std::round(midY - style.iconSize / 2)}, theme.foreground,
           fill);
  state.list.AddText(style.regular, style.textSize,
                     {x + iconWidth, std::round(midY - style.textSize / 2)}, theme.foreground,
                     text_.c_str());
  state.list.PopClipRect();
}

// Text

Text::Text(std::string text, ImU32 colour) : text_(std::move(text)), colour_(colour) {}

Size Text::minSize(const Style& style) const {
  const ImFont* face = bold_ ? style.bold : style.regular;
  return {measure(*face, style.textSize, text_), style.textSize};
}

void Text::draw(DrawState& state) const {
  const Style& style = state.style;
  ImFont* face = bold_ ? style.bold : style.regular;
  const float width = measure(*face, style.textSize, text_);
  const float x = align_ == Align::Center ? area_.x + (area_.width - width) / 2 : area_.x;
  const float y = area_.y + (area_.height - style.textSize) / 2;
  state.list.AddText(face, style.textSize, {std::round(x), std::round(y)}, colour_,
                     text_.c_str());
}

// Image

std::optional<Pixels> decodePng(std::span<const std::uint8_t> png) {
  Pixels out;
  int channels = 0;
  stbi_uc* decoded = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &out.width,
                                           &out.height, &channels, 4);
  if (!decoded) return std::nullopt;
  out.rgba.assign(decoded, decoded + static_cast<std::size_t>(out.width) * out.height * 4);
  stbi_image_free(decoded);
  return out;
}

Image::Image(std::string_view name, std::vector<ImageSource> sources)
    : name_(name), sources_(std::move(sources)) {
  assert(!sources_.empty());
  const ImageSource& first = sources_.front();
  int width = 0, height = 0, channels = 0;
  if (first.scale > 0 && stbi_info_from_memory(first.png.data(), static_cast<int>(first.png.size()),
                                               &width, &height, &channels)) {
    natural_ = {static_cast<float>(width) / first.scale, static_cast<float>(height) / first.scale};
  }
}

const ImageSource& Image::sourceFor(const Style& style) const {
  const bool hasVariant = std::any_of(sources_.begin(), sources_.end(), [&](const auto& source) {
    return source.variant == style.variant;
  });
  const Variant wanted = hasVariant ? style.variant : Variant::Light;
  const ImageSource* best = nullptr;
  for (const ImageSource& source : sources_) {
    if (source.variant != wanted) continue;
    const float distance = std::abs(source.scale - style.scale);
    const float bestDistance = best ? std::abs(best->scale - style.scale) : 0;
    if (!best || distance < bestDistance ||
        (distance == bestDistance && source.scale > best->scale)) {
      best = &source;
    }
  }
  return best ? *best : sources_.front();  // no light source either: the first
}

Size Image::minSize(const Style& style) const {
  return {natural_.width * style.scale, natural_.height * style.scale};
}

void Image::draw(DrawState& state) const {
  if (natural_.width == 0 || !state.texture) return;
  const ImTextureID texture = state.texture(sourceFor(state.style));
  if (!texture) return;
  state.list.AddImage(texture, {area_.x, area_.y}, {area_.x + area_.width, area_.y + area_.height});
}

// VBox

VBox::VBox(Children children) : children_(std::move(children)) {}

void VBox::insert(std::size_t index, std::unique_ptr<Widget> child) {
  children_.insert(children_.begin() + static_cast<std::ptrdiff_t>(std::min(index, children_.size())),
                   std::move(child));
}

Size VBox::minSize(const Style& style) const {
  Size size;
  for (const auto& child : children_) {
    const Size min = child->minSize(style);
    size.width = std::max(size.width, min.width);
    size.height += min.height;
  }
  if (!children_.empty()) size.height += style.spacing * static_cast<float>(children_.size() - 1);
  return size;
}

float VBox::heightFor(const Style& style, float width) const {
  float height = 0;
  for (const auto& child : children_) height += child->heightFor(style, width);
  if (!children_.empty()) height += style.spacing * static_cast<float>(children_.size() - 1);
  return height;
}

void VBox::arrange(const Style& style, Rect area) {
  area_ = area;
  float y = area.y;
  for (const auto& child : children_) {
    const float height = child->heightFor(style, area.width);
    child->arrange(style, {area.x, y, area.width, height});
    y += height + style.spacing;
  }
}

void VBox::draw(DrawState& state) const {
  for (const auto& child : children_) child->draw(state);
}

void VBox::visitChildren(const std::function<void(Widget&)>& visit) {
  for (const auto& child : children_) visit(*child);
}

// Center

Center::Center(std::unique_ptr<Widget> child) : child_(std::move(child)) {}

Size Center::minSize(const Style& style) const { return child_->minSize(style); }

void Center::arrange(const Style& style, Rect area) {
  area_ = area;
  const Size min = child_->minSize(style);
  child_->arrange(style, {std::round(area.x + (area.width - min.width) / 2),
                          std::round(area.y + (area.height - min.height) / 2), min.width,
                          min.height});
}

void Center::draw(DrawState& state) const { child_->draw(state); }

// Fill

Fill::Fill(Children children) : children_(std::move(children)) {}

Size Fill::minSize(const Style& style) const {
  Size largest;
  for (const auto& child : children_) {
    const Size min = child->minSize(style);
    largest.width = std::max(largest.width, min.width);
    largest.height = std::max(largest.height, min.height);
  }
  return largest;
}

void Fill::arrange(const Style& style, Rect area) {
  area_ = area;
  for (const auto& child : children_) child->arrange(style, area);
}

void Fill::draw(DrawState& state) const {
  for (const auto& child : children_) child->draw(state);
}

void Fill::visitChildren(const std::function<void(Widget&)>& visit) {
  for (const auto& child : children_) visit(*child);
}

}  // namespace ui
