// Retained widgets: a tree of objects that measure themselves, take the area
// their container gives them, and draw with ImGui's draw lists.
//
// Layout is in pixels (units x Style::scale). A widget's minimum width is a
// hard lower bound; its height may depend on the width it gets (a wrapping
// label), so containers ask heightFor(width) once the width is known.
//
// Widgets are built and used on the main thread only. Containers own their
// children. Button actions are values captured when the button is built;
// the window queues them on a press and runs them after the frame, never
// while the tree is measured or drawn.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "secret/secret.h"
#include "ui/style.h"

namespace ui {

struct Size {
  float width = 0;
  float height = 0;
};

struct Rect {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
  [[nodiscard]] bool contains(float px, float py) const {
    return px >= x && py >= y && px < x + width && py < y + height;
  }
  bool operator==(const Rect&) const = default;
};

class Button;

// One picture of an image: PNG bytes (which must outlive every image that
// shows them) drawn for screens of `scale` pixels per unit, in the theme
// variant they suit.
struct ImageSource {
  std::span<const std::uint8_t> png;
  float scale = 1;
  Variant variant = Variant::Light;
};

// How a picture becomes a texture on this platform; a null texture draws
// nothing.
using TextureFor = std::function<ImTextureID(const ImageSource&)>;

// A fresh identity, never handed out twice in the process: what tells one
// widget or layer from another across frames (for the accessibility tree),
// where addresses may be reused. Main thread only.
[[nodiscard]] std::uint64_t newIdentity();

// What drawing needs beyond the style: where to draw, the button states the
// window tracks, and the platform's textures (none in headless runs).
struct DrawState {
  ImDrawList& list;
  const Style& style;
  const Button* hovered = nullptr;
  const Button* armed = nullptr;  // held down by the pointer
  const Button* focused = nullptr;
  TextureFor texture;
};

// What a widget is to assistive technologies (accessible.h).
enum class Role { Frame, Dialog, Alert, PushButton, Label, Image };

class Widget {
 public:
  Widget() = default;
  Widget(const Widget&) = delete;
  Widget& operator=(const Widget&) = delete;
  virtual ~Widget() = default;

  // The smallest size the widget can be given. For a wrapping label the
  // height is that of its unwrapped lines.
  [[nodiscard]] virtual Size minSize(const Style& style) const = 0;
  // The height the widget needs when given `width` (>= its minimum width).
  [[nodiscard]] virtual float heightFor(const Style& style, float width) const {
    (void)width;
    return minSize(style).height;
  }
  // Takes `area`; containers place their children inside it.
  virtual void arrange(const Style& style, Rect area) {
    (void)style;
    area_ = area;
  }
  virtual void draw(DrawState& state) const = 0;
  // Calls `visit` with each direct child, in reading order; leaves have
  // none. The one walk of the tree: focus order and the accessible
  // snapshot both follow it.
  virtual void visitChildren(const std::function<void(Widget&)>& visit) { (void)visit; }
  void forEachChild(const std::function<void(const Widget&)>& visit) const {
    // The visitor sees each child as const, so nothing changes through it.
    const_cast<Widget*>(this)->visitChildren([&visit](Widget& child) { visit(child); });
  }
  // Appends the buttons of this subtree in focus order: reading order.
  virtual void collectButtons(std::vector<Button*>& out) {
    visitChildren([&out](Widget& child) { child.collectButtons(out); });
  }

  // What the widget is to assistive technologies: none for a container,
  // which is described through its children.
  [[nodiscard]] virtual std::optional<Role> role() const { return std::nullopt; }
  // The text a label shows, or a button's caption; empty for others.
  [[nodiscard]] virtual std::string_view accessibleText() const { return {}; }

  [[nodiscard]] Rect area() const { return area_; }
  [[nodiscard]] std::uint64_t identity() const { return identity_; }

 protected:
  Rect area_;

 private:
  std::uint64_t identity_ = newIdentity();
};

// Text with the theme's foreground colour and inner margins. A wrapping
// label adds only its margins to the minimum width and breaks lines to the
// width it gets; a plain label's minimum width is its longest line.
// The text may be key material, so it lives in the secret pool, wiped when
// the label lets it go.
class Label : public Widget {
 public:
  explicit Label(secret::String text);

  void setBold(bool bold) { bold_ = bold; }
  void setMonospace(bool monospace) { monospace_ = monospace; }
  void setWrapping(bool wrapping) { wrapping_ = wrapping; }

  [[nodiscard]] std::string_view text() const { return text_; }
  [[nodiscard]] bool bold() const { return bold_; }
  [[nodiscard]] bool monospace() const { return monospace_; }
  [[nodiscard]] bool wrapping() const { return wrapping_; }
  // The lines as laid out by the last arrange().
  [[nodiscard]] const std::vector<std::string_view>& lines() const { return lines_; }

  Size minSize(const Style& style) const override;
  float heightFor(const Style& style, float width) const override;
  void arrange(const Style& style, Rect area) override;
  void draw(DrawState& state) const override;
  std::optional<Role> role() const override { return Role::Label; }
  std::string_view accessibleText() const override { return text_; }

 private:
  [[nodiscard]] ImFont* font(const Style& style) const;
  secret::String text_;
  bool bold_ = false;
  bool monospace_ = false;
  bool wrapping_ = false;
  std::vector<std::string_view> lines_;
};

enum class Icon { None, Add, Copy };

// A push button: an icon drawn ahead of the text, both centred, and an
// action run after the frame of each press.
class Button : public Widget {
 public:
  Button(std::string text, Icon icon, std::function<void()> action);

  [[nodiscard]] const std::string& text() const { return text_; }
  [[nodiscard]] Icon icon() const { return icon_; }
  [[nodiscard]] const std::function<void()>& action() const { return action_; }

  Size minSize(const Style& style) const override;
  void draw(DrawState& state) const override;
  void collectButtons(std::vector<Button*>& out) override { out.push_back(this); }
  std::optional<Role> role() const override { return Role::PushButton; }
  std::string_view accessibleText() const override { return text_; }

 private:
  std::string text_;
  Icon icon_;
  std::function<void()> action_;
};

enum class Align { Leading, Center };

// A bare text object: no margins, minimum size = the measured text, drawn
// vertically centred and aligned horizontally as set. Its colour is its own,
// never the theme's.
class Text : public Widget {
 public:
  Text(std::string text, ImU32 colour);

  void setBold(bool bold) { bold_ = bold; }
  void setAlignment(Align align) { align_ = align; }

  [[nodiscard]] const std::string& text() const { return text_; }
  [[nodiscard]] ImU32 colour() const { return colour_; }
  [[nodiscard]] bool bold() const { return bold_; }
  [[nodiscard]] Align alignment() const { return align_; }

  Size minSize(const Style& style) const override;
  void draw(DrawState& state) const override;
  // A bare text is a label, as a screen reader sees it.
  std::optional<Role> role() const override { return Role::Label; }
  std::string_view accessibleText() const override { return text_; }

 private:
  std::string text_;
  ImU32 colour_;
  bool bold_ = false;
  Align align_ = Align::Leading;
};

// Decoded pixels: RGBA, 8 bits per channel, row by row.
struct Pixels {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// Decodes a PNG; none when it does not decode.
[[nodiscard]] std::optional<Pixels> decodePng(std::span<const std::uint8_t> png);

// A picture shown at its natural size: the pixel size of its first source
// over that source's scale, in units, so that it grows with the scale like
// everything else. It may have several sources, the same artwork drawn for
// other scales and variants; each frame draws the one that suits the style
// best, so the picture is never magnified where a larger one exists. An
// image whose first source has no valid PNG header is empty. Only the header
// is read here; the platform decodes the pixels it draws (decodePng).
class Image : public Widget {
 public:
  // `sources` holds at least one picture.
  Image(std::string_view name, std::vector<ImageSource> sources);
  Image(std::string_view name, std::span<const std::uint8_t> png)
      : Image(name, std::vector<ImageSource>{{png}}) {}

  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] const std::vector<ImageSource>& sources() const { return sources_; }
  // In units.
  [[nodiscard]] Size naturalSize() const { return natural_; }
  // The source drawn at the style's scale and variant: among the sources of
  // that variant (of the light one when it has none), the one whose scale
  // is nearest, the larger of two equally near.
  [[nodiscard]] const ImageSource& sourceFor(const Style& style) const;

  Size minSize(const Style& style) const override;
  void draw(DrawState& state) const override;
  std::optional<Role> role() const override { return Role::Image; }

 private:
  std::string name_;
  std::vector<ImageSource> sources_;
  Size natural_;
};

using Children = std::vector<std::unique_ptr<Widget>>;

// Children one under the other at the box's left edge, each at the box's
// full width and its own height, the theme's spacing between neighbours;
// spare height stays empty below the last child.
class VBox : public Widget {
 public:
  explicit VBox(Children children);

  [[nodiscard]] const Children& children() const { return children_; }
  // Puts `child` before the child at `index` (at the end when `index` is
  // the number of children); the next frame lays it out.
  void insert(std::size_t index, std::unique_ptr<Widget> child);

  Size minSize(const Style& style) const override;
  float heightFor(const Style& style, float width) const override;
  void arrange(const Style& style, Rect area) override;
  void draw(DrawState& state) const override;
  void visitChildren(const std::function<void(Widget&)>& visit) override;

 private:
  Children children_;
};

// Its child at the child's minimum size, in the middle.
class Center : public Widget {
 public:
  explicit Center(std::unique_ptr<Widget> child);

  [[nodiscard]] const Widget& child() const { return *child_; }

  Size minSize(const Style& style) const override;
  void arrange(const Style& style, Rect area) override;
  void draw(DrawState& state) const override;
  void visitChildren(const std::function<void(Widget&)>& visit) override { visit(*child_); }

 private:
  std::unique_ptr<Widget> child_;
};

// Children that all take the whole area, drawn in order; its minimum is
// the largest of theirs. A dialog's content that is one text fills the
// dialog with it.
class Fill : public Widget {
 public:
  explicit Fill(Children children);

  [[nodiscard]] const Children& children() const { return children_; }

  Size minSize(const Style& style) const override;
  void arrange(const Style& style, Rect area) override;
  void draw(DrawState& state) const override;
  void visitChildren(const std::function<void(Widget&)>& visit) override;

 private:
  Children children_;
};

// Breaks `text` into lines no wider than `width` in `font` at `size`: each
// "\n" ends a line; a line that does not fit breaks at its last blank that
// fits (the blank is dropped), or, where a word alone is too long, after the
// last character that fits. Every line holds at least one character.
[[nodiscard]] std::vector<std::string_view> wrapText(const ImFont& font, float size,
                                                     std::string_view text, float width);

}  // namespace ui
