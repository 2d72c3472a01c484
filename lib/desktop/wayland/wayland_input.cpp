#include "desktop/wayland/wayland_input.h"

#include <linux/input-event-codes.h>
#include <unistd.h>
#include <wayland-cursor.h>

#include <array>
#include <cstdlib>
#include <string>
#include <utility>

namespace desktop::wayland {
namespace {

// The cursor's size in coordinates where XCURSOR_SIZE says none.
constexpr int defaultCursorSize = 24;

int cursorSize() {
  const char* size = std::getenv("XCURSOR_SIZE");
  const int parsed = size ? std::atoi(size) : 0;
  return parsed > 0 && parsed <= 512 ? parsed : defaultCursorSize;
}

}  // namespace

struct Input::Listeners {
  // --- keyboard
  // Mapped, not compiled: the compile (some milliseconds, and the keymap's
  // memory) waits for the first key, long after the first frame, which the
  // compositor would otherwise wait for (it sends the keymap as soon as the
  // keyboard is bound). A later keymap replaces one still kept, as it
  // replaces a compiled one; the modifiers start again from none. One whose
  // file does not hold what it declares (wayland_keymap.h) replaces
  // nothing: the keys go on with the keymap we have.
  static void keymap(void* data, wl_keyboard*, std::uint32_t format, std::int32_t fd,
                     std::uint32_t size) {
    auto* self = static_cast<Input*>(data);
    if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) {
      close(fd);
      return;
    }
    auto text = KeymapText::map(fd, size);
    close(fd);
    if (!text) return;
    self->pendingKeymap_ = std::move(*text);
    self->modifiers_ = {};
    self->repeat_.stop();
  }
  static void keyboardEnter(void* data, wl_keyboard*, std::uint32_t serial, wl_surface* surface,
                            wl_array*) {
    auto* self = static_cast<Input*>(data);
    if (surface != self->surface_) return;
    self->connection_->noteSerial(serial);
    self->focused_ = true;
    self->connection_->noteKeyboardFocus(true);
    self->focusChanged_(self->focused_);
  }
  static void keyboardLeave(void* data, wl_keyboard*, std::uint32_t, wl_surface* surface) {
    auto* self = static_cast<Input*>(data);
    if (surface != self->surface_) return;
    self->focused_ = false;
    self->connection_->noteKeyboardFocus(false);
    self->repeat_.stop();
    self->focusChanged_(self->focused_);
  }
  static void key(void* data, wl_keyboard*, std::uint32_t serial, std::uint32_t time,
                  std::uint32_t code, std::uint32_t pressed) {
    auto* self = static_cast<Input*>(data);
    self->connection_->noteSerial(serial);
    if (!self->focused_ || !self->keymapReady()) return;
    if (pressed != WL_KEYBOARD_KEY_STATE_PRESSED) {
      if (code == self->repeatingKey_) self->repeat_.stop();
      return;
    }
    self->repeat_.stop();
    // evdev codes are X keycodes less 8.
    const xkb_keycode_t keycode = code + 8;
    const bool shift = xkb_state_mod_name_is_active(self->state_, XKB_MOD_NAME_SHIFT,
                                                    XKB_STATE_MODS_EFFECTIVE) > 0;
    const auto pressedKey = keyFor(xkb_state_key_get_one_sym(self->state_, keycode), shift);
    if (!pressedKey) return;
    const ui::Clock::time_point at = self->stamp(time);
    self->events_.keyPressed(pressedKey->key, pressedKey->shift, at);
    if (pressedKey->repeats && xkb_keymap_key_repeats(self->keymap_, keycode)) {
      self->repeatingKey_ = code;
      self->repeatingShift_ = pressedKey->shift;
      self->repeat_.press(at, self->repeatInfo_);
    }
  }
  static void modifiers(void* data, wl_keyboard*, std::uint32_t serial, std::uint32_t depressed,
                        std::uint32_t latched, std::uint32_t locked, std::uint32_t group) {
    auto* self = static_cast<Input*>(data);
    self->connection_->noteSerial(serial);
    // Kept for a keymap not yet compiled.
    self->modifiers_ = {depressed, latched, locked, group};
    if (!self->pendingKeymap_ && self->state_) self->applyModifiers();
  }
  static void repeatInfo(void* data, wl_keyboard*, std::int32_t rate, std::int32_t delay) {
    auto* self = static_cast<Input*>(data);
    self->repeatInfo_ = {rate, delay};
    if (rate <= 0) self->repeat_.stop();
  }
  static constexpr wl_keyboard_listener keyboardListener{.keymap = keymap,
                                                         .enter = keyboardEnter,
                                                         .leave = keyboardLeave,
                                                         .key = key,
                                                         .modifiers = modifiers,
                                                         .repeat_info = repeatInfo};

  // --- pointer
  static void pointerEnter(void* data, wl_pointer*, std::uint32_t serial, wl_surface* surface,
                           wl_fixed_t x, wl_fixed_t y) {
    auto* self = static_cast<Input*>(data);
    if (surface != self->surface_) return;
    self->connection_->noteSerial(serial);
    self->pointerInside_ = true;
    self->pointerSerial_ = serial;
    self->setCursor();
    motion(data, nullptr, 0, x, y);
  }
  static void pointerLeave(void* data, wl_pointer*, std::uint32_t, wl_surface* surface) {
    auto* self = static_cast<Input*>(data);
    if (surface != self->surface_) return;
    self->pointerInside_ = false;
    if (self->onBar_ || self->barHeld_) self->onTop_({.kind = TopEvent::Kind::gone});
    self->onBar_ = false;
    self->barHeld_ = false;
  }
  static void motion(void* data, wl_pointer*, std::uint32_t, wl_fixed_t x, wl_fixed_t y) {
    auto* self = static_cast<Input*>(data);
    if (!self->pointerInside_) return;
    self->pointerX_ = static_cast<float>(wl_fixed_to_double(x));
    self->pointerY_ = static_cast<float>(wl_fixed_to_double(y));
    const bool onBar = self->pointerY_ < static_cast<float>(self->top_());
    if (onBar || self->onBar_ || self->barHeld_) {
      self->onTop_({.kind = TopEvent::Kind::moved, .x = self->pointerX_, .y = self->pointerY_});
    }
    self->onBar_ = onBar;
    // Over our own title bar the content sees a pointer above it.
    const float scale = self->perCoordinate_();
    self->events_.pointerMoved(self->pointerX_ * scale,
                               (self->pointerY_ - static_cast<float>(self->top_())) * scale);
  }
  static void button(void* data, wl_pointer*, std::uint32_t serial, std::uint32_t time,
                     std::uint32_t which, std::uint32_t state) {
    auto* self = static_cast<Input*>(data);
    self->connection_->noteSerial(serial);
    if (!self->pointerInside_) return;
    const bool pressed = state == WL_POINTER_BUTTON_STATE_PRESSED;
    const bool left = which == BTN_LEFT;
    const int top = self->top_();
    // A left button that went down on the bar comes up there too.
    const bool toBar = left && !pressed ? self->barHeld_
                                        : self->pointerY_ < static_cast<float>(top);
    if (toBar) {
      using Kind = TopEvent::Kind;
      if (!left && !(which == BTN_RIGHT && pressed)) return;
      if (left) self->barHeld_ = pressed;
      self->onTop_({.kind = !left ? Kind::menu : pressed ? Kind::pressed : Kind::released,
                    .x = self->pointerX_,
                    .y = self->pointerY_,
                    .serial = serial,
                    .time = time});
      return;
    }
    if (!left) return;
    const float scale = self->perCoordinate_();
    const float x = self->pointerX_ * scale;
    const float y = (self->pointerY_ - static_cast<float>(top)) * scale;
    const ui::Clock::time_point at = self->stamp(time);
    if (pressed) {
      self->events_.pointerPressed(x, y, at);
    } else {
      self->events_.pointerReleased(x, y, at);
    }
  }
  static void axis(void*, wl_pointer*, std::uint32_t, std::uint32_t, wl_fixed_t) {}
  static void frame(void*, wl_pointer*) {}
  static void axisSource(void*, wl_pointer*, std::uint32_t) {}
  static void axisStop(void*, wl_pointer*, std::uint32_t, std::uint32_t) {}
  static void axisDiscrete(void*, wl_pointer*, std::uint32_t, std::int32_t) {}
  static constexpr wl_pointer_listener pointerListener{.enter = pointerEnter,
                                                       .leave = pointerLeave,
                                                       .motion = motion,
                                                       .button = button,
                                                       .axis = axis,
                                                       .frame = frame,
                                                       .axis_source = axisSource,
                                                       .axis_stop = axisStop,
                                                       .axis_discrete = axisDiscrete,
                                                       .axis_value120 = nullptr};
};

Input::Input(std::shared_ptr<Connection> connection, wl_surface* surface, Events& events,
             std::function<float()> perCoordinate, std::function<int()> top, OnTop onTop,
             std::function<void(bool focused)> focusChanged)
    : connection_(std::move(connection)),
      surface_(surface),
      events_(events),
      perCoordinate_(std::move(perCoordinate)),
      top_(std::move(top)),
      onTop_(std::move(onTop)),
      focusChanged_(std::move(focusChanged)),
      xkb_(xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES)),
      cursorScale_(1) {
  followSeat();
}

Input::~Input() {
  dropKeyboard();
  dropPointer();
  xkb_context_unref(xkb_);
  if (cursorTheme_) wl_cursor_theme_destroy(cursorTheme_);
  if (cursorSurface_) wl_surface_destroy(cursorSurface_);
  connection_->noteKeyboardFocus(false);
}

void Input::followSeat() {
  wl_seat* seat = connection_->seat();
  const std::uint32_t capabilities = connection_->seatCapabilities();
  const bool keyboard = seat && xkb_ && (capabilities & WL_SEAT_CAPABILITY_KEYBOARD);
  const bool pointer = seat && (capabilities & WL_SEAT_CAPABILITY_POINTER);
  if (keyboard && !keyboard_) {
    keyboard_ = wl_seat_get_keyboard(seat);
    wl_keyboard_add_listener(keyboard_, &Listeners::keyboardListener, this);
  } else if (!keyboard && keyboard_) {
    dropKeyboard();
  }
  if (pointer && !pointer_) {
    pointer_ = wl_seat_get_pointer(seat);
    wl_pointer_add_listener(pointer_, &Listeners::pointerListener, this);
  } else if (!pointer && pointer_) {
    dropPointer();
  }
}

void Input::dropKeyboard() {
  if (keyboard_) {
    if (wl_keyboard_get_version(keyboard_) >= WL_KEYBOARD_RELEASE_SINCE_VERSION) {
      wl_keyboard_release(keyboard_);
    } else {
      wl_keyboard_destroy(keyboard_);
    }
    keyboard_ = nullptr;
  }
  pendingKeymap_.reset();
  xkb_state_unref(state_);
  xkb_keymap_unref(keymap_);
  state_ = nullptr;
  keymap_ = nullptr;
  repeat_.stop();
  if (focused_) {
    focused_ = false;
    connection_->noteKeyboardFocus(false);
    focusChanged_(false);
  }
}

bool Input::keymapReady() {
  if (!pendingKeymap_) return state_ != nullptr;
  const std::string_view text = pendingKeymap_->text();
  xkb_keymap* keymap = xkb_keymap_new_from_buffer(xkb_, text.data(), text.size(),
                                                  XKB_KEYMAP_FORMAT_TEXT_V1,
                                                  XKB_KEYMAP_COMPILE_NO_FLAGS);
  pendingKeymap_.reset();
  // One that does not compile leaves the one before.
  if (xkb_state* state = keymap ? xkb_state_new(keymap) : nullptr) {
    xkb_state_unref(state_);
    xkb_keymap_unref(keymap_);
    keymap_ = keymap;
    state_ = state;
  } else {
    xkb_keymap_unref(keymap);
  }
  if (state_) applyModifiers();
  return state_ != nullptr;
}

void Input::applyModifiers() {
  const auto [depressed, latched, locked, group] = modifiers_;
  xkb_state_update_mask(state_, depressed, latched, locked, 0, 0, group);
}

void Input::dropPointer() {
  if (!pointer_) return;
  if (wl_pointer_get_version(pointer_) >= WL_POINTER_RELEASE_SINCE_VERSION) {
    wl_pointer_release(pointer_);
  } else {
    wl_pointer_destroy(pointer_);
  }
  pointer_ = nullptr;
  pointerInside_ = false;
}

ui::Clock::time_point Input::stamp(std::uint32_t eventTime) const {
  return wayland::eventTime(eventTime, ui::Clock::now(), lastDispatchEnd_);
}

void Input::repeatDue(ui::Clock::time_point now) {
  std::array<ui::Clock::time_point, 32> due{};
  const std::size_t count = repeat_.take(now, due);
  for (std::size_t i = 0; i < count; ++i) events_.keyPressed(ui::Key::Tab, repeatingShift_, due[i]);
}

void Input::setCursorScale(int scale) {
  if (scale == cursorScale_ && cursorTheme_) return;
  cursorScale_ = scale;
  if (cursorTheme_) {
    wl_cursor_theme_destroy(cursorTheme_);
    cursorTheme_ = nullptr;
  }
  if (pointerInside_) setCursor();
}

void Input::setCursor() {
  if (!pointer_) return;
  if (!cursorTheme_) {
    cursorTheme_ = wl_cursor_theme_load(std::getenv("XCURSOR_THEME"), cursorSize() * cursorScale_,
                                        connection_->shm());
  }
  wl_cursor* cursor = nullptr;
  if (cursorTheme_) {
    for (const char* name : {"left_ptr", "default"}) {
      if ((cursor = wl_cursor_theme_get_cursor(cursorTheme_, name))) break;
    }
  }
  if (!cursor || cursor->image_count == 0) return;  // the compositor's cursor stays
  wl_cursor_image* image = cursor->images[0];
  wl_buffer* buffer = wl_cursor_image_get_buffer(image);
  if (!buffer) return;
  if (!cursorSurface_) cursorSurface_ = wl_compositor_create_surface(connection_->compositor());
  if (!cursorSurface_) return;
  wl_surface_set_buffer_scale(cursorSurface_, cursorScale_);
  wl_surface_attach(cursorSurface_, buffer, 0, 0);
  wl_surface_damage_buffer(cursorSurface_, 0, 0, static_cast<std::int32_t>(image->width),
                           static_cast<std::int32_t>(image->height));
  wl_surface_commit(cursorSurface_);
  wl_pointer_set_cursor(pointer_, pointerSerial_, cursorSurface_,
                        static_cast<std::int32_t>(image->hotspot_x) / cursorScale_,
                        static_cast<std::int32_t>(image->hotspot_y) / cursorScale_);
}

}  // namespace desktop::wayland
