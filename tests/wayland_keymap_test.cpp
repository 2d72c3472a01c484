// A keymap's file against the size the compositor declares, with real
// memfds: only a file that holds every byte declared, with the text's NUL
// among them, is mapped.
#include "desktop/wayland/wayland_keymap.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <string>

namespace desktop::wayland {
namespace {

// A memfd holding `content`, sized `fileSize` (zeros past the content).
int memfdWith(const std::string& content, off_t fileSize) {
  const int fd = memfd_create("keymap", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  EXPECT_EQ(ftruncate(fd, fileSize), 0);
  return fd;
}

TEST(WaylandKeymap, OnlyAFileThatHoldsTheDeclaredTextIsMapped) {
  const std::string keymap = "xkb_keymap { xkb_keycodes { include \"evdev\" }; };";
  const std::string withNul = keymap + '\0';
  const std::string noNul(64 * 1024, 'x');
  constexpr std::uint32_t kib64 = 64 * 1024;
  constexpr std::uint32_t gib = 1u << 30;
  struct Case {
    const char* name;
    std::string content;
    off_t fileSize;
    std::uint32_t declared;
    std::expected<std::string, KeymapRefusal> want;
  };
  const Case cases[] = {
      {"the text and its NUL, exactly", withNul, static_cast<off_t>(withNul.size()),
       static_cast<std::uint32_t>(withNul.size()), keymap},
      {"a file larger than declared (one shared, padded to a page)", withNul, kib64,
       static_cast<std::uint32_t>(withNul.size()), keymap},
      {"the text ends at its first NUL", withNul + "more", kib64, kib64, keymap},
      {"a 64 KiB keymap declared as 1 GiB", withNul, kib64, gib,
       std::unexpected(KeymapRefusal::BeyondTheFile)},
      {"one byte beyond the file", withNul, kib64, kib64 + 1,
       std::unexpected(KeymapRefusal::BeyondTheFile)},
      {"no NUL within the size", noNul, kib64, kib64, std::unexpected(KeymapRefusal::NoEnd)},
      {"a NUL only past the declared size", keymap + '\0', kib64,
       static_cast<std::uint32_t>(keymap.size()), std::unexpected(KeymapRefusal::NoEnd)},
      {"nothing declared", withNul, kib64, 0, std::unexpected(KeymapRefusal::NoEnd)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = memfdWith(c.content, c.fileSize);
    const auto got = KeymapText::map(fd, c.declared);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->text(), *c.want);
    } else {
      EXPECT_EQ(got.error(), c.want.error());
    }
    EXPECT_EQ(close(fd), 0) << "the descriptor stays the caller's";
  }
}

TEST(WaylandKeymap, ADescriptorThatIsNoFileIsRefused) {
  std::array<int, 2> fds{};
  ASSERT_EQ(pipe2(fds.data(), O_CLOEXEC), 0);
  ASSERT_EQ(write(fds[1], "x\0", 2), 2);
  EXPECT_FALSE(KeymapText::map(fds[0], 2).has_value());
  EXPECT_EQ(KeymapText::map(-1, 2).error(), KeymapRefusal::Unreadable);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace desktop::wayland
