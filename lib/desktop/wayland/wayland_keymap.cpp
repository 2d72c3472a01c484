#include "desktop/wayland/wayland_keymap.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <cstring>
#include <utility>

namespace desktop::wayland {

std::expected<KeymapText, KeymapRefusal> KeymapText::map(int fd, std::uint32_t declared) {
  // A mapping reaches past the file's end without complaint; a read there
  // raises SIGBUS. So the file must hold every byte declared.
  struct stat file {};
  if (fstat(fd, &file) != 0) return std::unexpected(KeymapRefusal::Unreadable);
  if (file.st_size < 0 || static_cast<std::uint64_t>(file.st_size) < declared) {
    return std::unexpected(KeymapRefusal::BeyondTheFile);
  }
  if (declared == 0) return std::unexpected(KeymapRefusal::NoEnd);
  void* mapped = mmap(nullptr, declared, PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapped == MAP_FAILED) return std::unexpected(KeymapRefusal::Unreadable);
  const char* base = static_cast<const char*>(mapped);
  const void* end = std::memchr(base, '\0', declared);
  if (!end) {
    [[maybe_unused]] const int unmapped = munmap(mapped, declared);  // only fails for a bad range
    return std::unexpected(KeymapRefusal::NoEnd);
  }
  return KeymapText(base, declared, static_cast<std::size_t>(static_cast<const char*>(end) - base));
}

KeymapText::KeymapText(KeymapText&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)),
      length_(std::exchange(other.length_, 0)) {}

KeymapText& KeymapText::operator=(KeymapText&& other) noexcept {
  std::swap(base_, other.base_);
  std::swap(mapped_, other.mapped_);
  std::swap(length_, other.length_);
  return *this;
}

KeymapText::~KeymapText() {
  if (base_) {
    [[maybe_unused]] const int unmapped = munmap(const_cast<char*>(base_), mapped_);
  }
}

}  // namespace desktop::wayland
