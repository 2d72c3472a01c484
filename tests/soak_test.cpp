// Soak: many full create -> copy private -> OK -> copy public -> OK -> OK
// cycles through the headless widget layer. Under AddressSanitizer a leak
// fails the run at exit; here the live heap must not grow across cycles and
// every pair must be new and well-formed.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "desktop/null/null_headless.h"
#include "cmd/keywindow.h"
#include "support/clipboards.h"
#include "support/input.h"
#include "ui/widgets.h"
#include "ui/window.h"

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime's allocator interface (g++ ships no header).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
std::size_t liveHeapBytes() { return __sanitizer_get_current_allocated_bytes(); }
#else
std::size_t liveHeapBytes() { return mallinfo2().uordblks; }
#endif

namespace {

TEST(Soak, ThousandCyclesKeepTheHeapFlatAndEveryPairNew) {
  desktop::Headless headless;
  ui::Window window(keywindow::windowTitle);
  keywindow::buildMainWindow(window);
  test_support::LastCopyClipboard clipboard;
  window.attachClipboard(&clipboard);
  const ui::Size size = window.initialSize(headless.style());
  // Each key after the last one's dialog has been on screen long enough.
  auto key = [&](ui::Key k) { test_support::pressKey(headless, window, size, k); };

  constexpr int cycles = 1000;
  constexpr int warmUp = 20;  // draw buffers and caches reach their size
  // Every text seen, in room reserved up front so that keeping them does not
  // show up as heap growth.
  using Text = std::array<char, 53>;
  std::vector<Text> seen;
  seen.reserve(2 * cycles);
  auto keep = [&seen](const std::string& text) {
    Text copy{};
    std::copy_n(text.begin(), std::min(text.size(), copy.size() - 1), copy.begin());
    seen.push_back(copy);
  };
  std::size_t heapAfterWarmUp = 0;
  for (int cycle = 1; cycle <= cycles; ++cycle) {
    key(ui::Key::Enter);  // Create PrivateKey
    ASSERT_EQ(window.dialogs().size(), 1u) << "cycle " << cycle;
    key(ui::Key::Enter);  // Copy PrivateKey
    const std::string pk = clipboard.last;
    key(ui::Key::Enter);  // OK on the confirmation
    key(ui::Key::Tab);
    key(ui::Key::Enter);  // Copy PubKey
    const std::string pubkey = clipboard.last;
    key(ui::Key::Enter);  // OK on the confirmation
    key(ui::Key::Tab);
    key(ui::Key::Enter);  // OK on the key dialog
    ASSERT_TRUE(window.dialogs().empty()) << "cycle " << cycle;

    ASSERT_EQ(pk.size(), 51u);
    ASSERT_EQ(pk[0], '5');
    ASSERT_EQ(pubkey.size(), 52u);
    ASSERT_EQ(pubkey.substr(0, 2), "QZ");
    keep(pk);
    keep(pubkey);
    if (cycle == warmUp) heapAfterWarmUp = liveHeapBytes();
  }
  const long growth = static_cast<long>(liveHeapBytes()) - static_cast<long>(heapAfterWarmUp);
  EXPECT_LT(growth, 16 * 1024) << "live heap grew by " << growth << " bytes over "
                               << cycles - warmUp << " cycles";

  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "a key text repeated";
}

}  // namespace
