#include "ui/window.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace ui {

// Dialog

Dialog::Dialog(std::uint64_t id, std::string title, std::unique_ptr<Widget> content,
               std::unique_ptr<Button> dismiss)
    : id_(id), title_(std::move(title)), content_(std::move(content)), dismiss_(std::move(dismiss)) {}

Size Dialog::boxSize(const Style& style, Size window) const {
  const float pad = style.padding;
  const float titleWidth =
      style.bold->CalcTextSizeA(style.textSize, FLT_MAX, 0, title_.c_str()).x;
  const Size dismissMin = dismiss_->minSize(style);
  const float inner = std::max({titleWidth, content_->minSize(style).width, dismissMin.width});
  const float width = std::min(inner + 2 * pad, window.width);
  const float titleHeight = style.textSize;  // kept even when the title is empty
  const float contentHeight = content_->heightFor(style, width - 2 * pad);
  const float height = std::min(
      pad + titleHeight + style.spacing + contentHeight + style.spacing + dismissMin.height + pad,
      window.height);
  return {width, height};
}

void Dialog::arrange(const Style& style, Size window) {
  const float pad = style.padding;
  const auto [width, height] = boxSize(style, window);
  const Size dismissMin = dismiss_->minSize(style);
  const float innerWidth = width - 2 * pad;
  const float titleHeight = style.textSize;

  box_ = {std::round((window.width - width) / 2), std::round((window.height - height) / 2), width,
          height};
  titleArea_ = {box_.x + pad, box_.y + pad, innerWidth, titleHeight};
  const float buttonY = box_.y + box_.height - pad - dismissMin.height;
  dismiss_->arrange(style, {std::round(box_.x + (width - dismissMin.width) / 2), buttonY,
                            dismissMin.width, dismissMin.height});
  const float contentY = titleArea_.y + titleHeight + style.spacing;
  content_->arrange(style, {box_.x + pad, contentY, innerWidth,
                            std::max(0.0f, buttonY - style.spacing - contentY)});
}

void Dialog::draw(DrawState& state) const {
  const Style& style = state.style;
  const ImVec2 min{box_.x, box_.y};
  const ImVec2 max{box_.x + box_.width, box_.y + box_.height};
  state.list.AddRectFilled(min, max, style.theme.dialog, style.rounding);
  state.list.AddRect(min, max, style.theme.dialogBorder, style.rounding);
  state.list.PushClipRect(min, max, true);
  state.list.AddText(style.bold, style.textSize, {titleArea_.x, titleArea_.y},
                     style.theme.foreground, title_.c_str());
  content_->draw(state);
  dismiss_->draw(state);
  state.list.PopClipRect();
}

// Window

void Window::Mailbox::post(std::function<void()> work) {
  std::function<void()> wake;
  {
    const std::lock_guard lock(mutex_);
    if (!closed_) {
      work_.push_back(std::move(work));
      wake = wake_;
    }
  }
  // Dropped work (a closed window's) is destroyed here, outside the lock.
  if (wake) wake();
}

std::vector<std::function<void()>> Window::Mailbox::take() {
  const std::lock_guard lock(mutex_);
  return std::exchange(work_, {});
}

bool Window::Mailbox::empty() const {
  const std::lock_guard lock(mutex_);
  return work_.empty();
}

void Window::Mailbox::setWake(std::function<void()> wake) {
  const std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

void Window::Mailbox::close() {
  std::vector<std::function<void()>> dropped;
  const std::lock_guard lock(mutex_);
  closed_ = true;
  dropped.swap(work_);
  wake_ = nullptr;
}

Window::Window(std::string title) : title_(std::move(title)) {}

Window::~Window() { mailbox_->close(); }

bool Window::copy(std::string_view text, Sensitivity sensitivity,
                  std::function<void(CopyResult)> done,
                  std::function<void()> kept) {
  if (closing_ || !clipboard_) return false;
  const std::uint64_t number = ++latestCopy_;
  const std::uint64_t layer = topLayer();
  // Runs on the clipboard's thread; the window is reached only through
  // the mailbox, on this thread, and only while it is open. Whether the
  // asking layer is still open is decided when the answer runs, not when
  // it is posted: the layer may go in between.
  clipboard_->setContent(
      text, sensitivity,
      [mailbox = mailbox_, number, layer, done = std::move(done), this](CopyResult result) {
        mailbox->post([this, number, layer, done, result] {
          if (number == latestCopy_ && layerOpen(layer)) done(result);
        });
      },
      [mailbox = mailbox_, layer, kept = std::move(kept), this] {
        if (!kept) return;
        mailbox->post([this, layer, kept] {
          if (layerOpen(layer)) kept();
        });
      });
  return true;
}

void Window::beginClose() {
  closing_ = true;
  mailbox_->close();
}

void Window::setWake(std::function<void()> wake) { mailbox_->setWake(std::move(wake)); }

bool Window::workPosted() const { return !mailbox_->empty(); }

void Window::setContent(std::unique_ptr<Widget> content) { content_ = std::move(content); }

Size Window::minimumSize(const Style& style) const {
  const Size content = content_ ? content_->minSize(style) : Size{};
  Size minimum{content.width + 2 * style.padding, content.height + 2 * style.padding};
  for (const auto& dialog : dialogs_) {
    const Size box = dialog->boxSize(style, {FLT_MAX, FLT_MAX});
    minimum.width = std::max(minimum.width, box.width + 2 * style.padding);
    minimum.height = std::max(minimum.height, box.height + 2 * style.padding);
  }
  return minimum;
}

Size Window::initialSize(const Style& style) const {
  const Size min = minimumSize(style);
  return {std::max(std::ceil(requested_.width * style.scale), std::ceil(min.width)),
          std::max(std::ceil(requested_.height * style.scale), std::ceil(min.height))};
}

std::uint64_t Window::showDialog(std::string title, std::string dismissText,
                                 std::unique_ptr<Widget> content) {
  const std::uint64_t id = nextDialogId_++;
  auto dismiss = std::make_unique<Button>(std::move(dismissText), Icon::None,
                                          [this, id] { removeDialog(id); });
  dialogs_.push_back(
      std::make_unique<Dialog>(id, std::move(title), std::move(content), std::move(dismiss)));
  focus_.push_back(0);
  return id;
}

Dialog* Window::dialog(std::uint64_t id) const {
  const auto it = std::find_if(dialogs_.begin(), dialogs_.end(),
                               [id](const auto& dialog) { return dialog->id() == id; });
  return it == dialogs_.end() ? nullptr : it->get();
}

void Window::removeDialog(std::uint64_t id) {
  const auto it = std::find_if(dialogs_.begin(), dialogs_.end(),
                               [id](const auto& dialog) { return dialog->id() == id; });
  if (it == dialogs_.end()) return;
  if (armedLayer_ == id) armed_ = nullptr;
  focus_.erase(focus_.begin() + 1 + (it - dialogs_.begin()));
  dialogs_.erase(it);
}

std::uint64_t Window::topLayer() const { return dialogs_.empty() ? 0 : dialogs_.back()->id(); }

bool Window::layerOpen(std::uint64_t id) const {
  return id == 0 || std::any_of(dialogs_.begin(), dialogs_.end(),
                                [id](const auto& dialog) { return dialog->id() == id; });
}

std::size_t& Window::focusIndex() { return focus_.back(); }

std::vector<Button*> Window::topButtons() const {
  std::vector<Button*> buttons;
  if (dialogs_.empty()) {
    if (content_) content_->collectButtons(buttons);
  } else {
    dialogs_.back()->content().collectButtons(buttons);
    buttons.push_back(&dialogs_.back()->dismissButton());
  }
  return buttons;
}

const Button* Window::focusedButton() const {
  const auto buttons = topButtons();
  return buttons.empty() ? nullptr : buttons[focus_.back() % buttons.size()];
}

Button* Window::buttonAt(float x, float y) const {
  for (Button* button : topButtons()) {
    if (button->area().contains(x, y)) return button;
  }
  return nullptr;
}

void Window::pointerMoved(float x, float y) { events_.push_back({Event::Move, x, y}); }
void Window::pointerPressed(float x, float y, Clock::time_point at) {
  events_.push_back({Event::Press, x, y, Key::Tab, false, 0, at});
}
void Window::pointerReleased(float x, float y, Clock::time_point at) {
  events_.push_back({Event::Release, x, y, Key::Tab, false, 0, at});
}
void Window::keyPressed(Key key, bool shift, Clock::time_point at) {
  events_.push_back({Event::KeyDown, 0, 0, key, shift, 0, at});
}

void Window::activate(std::uint64_t button, Clock::time_point at) {
  events_.push_back({Event::Activate, 0, 0, Key::Tab, false, button, at});
}

void Window::press(Button& button) { pending_ = button.action(); }

bool Window::guarded(Clock::time_point at) const {
  if (dialogs_.empty()) return false;
  const auto shown = dialogs_.back()->shownSince();
  // Input that arrived before the dialog was on screen counts as too early
  // too (its difference is negative).
  return !shown || at - *shown < newDialogGuard;
}

bool Window::handle(const Event& event) {
  switch (event.kind) {
    case Event::Move:
      pointerX_ = event.x;
      pointerY_ = event.y;
      return false;
    case Event::Press: {
      pointerX_ = event.x;
      pointerY_ = event.y;
      Button* hit = buttonAt(event.x, event.y);
      armed_ = hit;
      armedLayer_ = topLayer();
      if (hit) {
        const auto buttons = topButtons();
        focusIndex() = static_cast<std::size_t>(
            std::find(buttons.begin(), buttons.end(), hit) - buttons.begin());
      }
      return false;
    }
    case Event::Release: {
      pointerX_ = event.x;
      pointerY_ = event.y;
      Button* hit = buttonAt(event.x, event.y);
      const bool pressed = hit && hit == armed_ && armedLayer_ == topLayer();
      if (pressed) press(*hit);
      armed_ = nullptr;
      return pressed;
    }
    case Event::KeyDown: {
      if (event.key == Key::Escape) {
        if (dialogs_.empty()) return false;
        press(dialogs_.back()->dismissButton());
        return true;
      }
      const auto buttons = topButtons();
      if (buttons.empty()) return false;
      std::size_t& focus = focusIndex();
      focus %= buttons.size();
      if (event.key == Key::Tab) {
        focus = (focus + (event.shift ? buttons.size() - 1 : 1)) % buttons.size();
        return false;
      }
      press(*buttons[focus]);
      return true;
    }
    case Event::Activate: {
      const auto buttons = topButtons();
      const auto it = std::find_if(buttons.begin(), buttons.end(), [&event](const Button* b) {
        return b->identity() == event.button;
      });
      if (it == buttons.end()) return false;  // gone, or beneath a dialog
      focusIndex() = static_cast<std::size_t>(it - buttons.begin());
      press(**it);
      return true;
    }
  }
  return false;
}

void Window::frame(const Style& style, ImDrawList& list, Size size,
                   const TextureFor& texture) {
  // Lay out first so that input meets what is on screen now.
  if (content_) {
    content_->arrange(style, {style.padding, style.padding, size.width - 2 * style.padding,
                              size.height - 2 * style.padding});
  }
  for (const auto& dialog : dialogs_) dialog->arrange(style, size);

  while (!events_.empty()) {
    const Event event = events_.front();
    events_.pop_front();
    if (event.kind != Event::Move && guarded(event.at)) continue;
    if (handle(event)) break;  // the rest waits for what the action builds
  }

  DrawState state{list, style, buttonAt(pointerX_, pointerY_), armed_, focusedButton(), texture};
  list.AddRectFilled({0, 0}, {size.width, size.height}, style.theme.background);

  // Bottom-up; only the uppermost layer shows hover, press and focus.
  DrawState below{list, style, nullptr, nullptr, nullptr, texture};
  if (content_) content_->draw(dialogs_.empty() ? state : below);
  for (const auto& dialog : dialogs_) {
    list.AddRectFilled({0, 0}, {size.width, size.height}, style.theme.shade);
    dialog->draw(dialog == dialogs_.back() ? state : below);
    dialog->noteDrawn();
  }
}

void Window::framePresented(Clock::time_point at) {
  for (const auto& dialog : dialogs_) dialog->notePresented(at);
}

bool Window::runPendingActions() {
  bool ran = false;
  // The action may remove the layer that owns its button: run a copy.
  if (const auto action = std::exchange(pending_, nullptr)) {
    action();
    ran = true;
  }
  // After the action, so that a clipboard that answers at once is heard in
  // the same call.
  for (const auto& work : mailbox_->take()) {
    work();
    ran = true;
  }
  return ran || !events_.empty();
}

}  // namespace ui
