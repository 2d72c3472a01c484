// The text of a keymap the compositor sends (wl_keyboard.keymap: a
// descriptor and the size it declares), apart from the protocol so that it
// is tested alone against real files. Plain values; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

namespace desktop::wayland {

// Why a keymap is not taken.
enum class KeymapRefusal {
  Unreadable,     // no file we can stat and map
  BeyondTheFile,  // declared larger than the file: a read of its end would fault
  NoEnd,          // no NUL within the declared size: the protocol's text ends with one
};

// A keymap's text, mapped read-only and private (since wl_seat 7 a
// compositor may share one file with every client), up to its first NUL.
// Unmapped when it goes; move-only.
class KeymapText {
 public:
  // Maps `declared` bytes of `fd`, which stays the caller's to close, once
  // the file is known to hold them; the text, or why there is none.
  [[nodiscard]] static std::expected<KeymapText, KeymapRefusal> map(int fd,
                                                                    std::uint32_t declared);
  KeymapText(KeymapText&& other) noexcept;
  KeymapText& operator=(KeymapText&& other) noexcept;
  KeymapText(const KeymapText&) = delete;
  KeymapText& operator=(const KeymapText&) = delete;
  ~KeymapText();

  [[nodiscard]] std::string_view text() const { return {base_, length_}; }

 private:
  KeymapText(const char* base, std::size_t mapped, std::size_t length)
      : base_(base), mapped_(mapped), length_(length) {}
  const char* base_ = nullptr;
  std::size_t mapped_ = 0;
  std::size_t length_ = 0;
};

}  // namespace desktop::wayland
