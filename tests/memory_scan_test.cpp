// No copy of a key outlives its dialog: the real key window, driven
// headless, makes, shows and copies a pair; then every readable byte of this
// process is searched for the scalar and both texts.
//
// A leak need not be whole: a freed heap block has its first bytes
// overwritten by the allocator's links. So the search looks for every
// 16-byte piece of each secret (about 90 bits of a text), through a rolling
// hash, and reports each copy once, at the place its first byte would be.
//
// The searched-for bytes must not be in memory themselves, or the search
// would find its own needles: each is held XOR-masked with random bytes and
// unmasked one byte at a time, in registers, while hashing and comparing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "desktop/null/headless.h"
#include "keys/keys.h"
#include "cmd/keywindow.h"
#include "secret/secret.h"
#include "support/keywindow_fixture.h"
#include "ui/widgets.h"
#include "ui/window.h"

namespace {

constexpr std::size_t piece = 16;
constexpr std::uint64_t hashBase = 0x100000001b3;

class MaskedNeedle {
 public:
  explicit MaskedNeedle(std::string name) : name_(std::move(name)) {}

  // Takes the needle from `bytes` without copying them in the clear.
  void absorb(const void* bytes, std::size_t length) {
    mask_.resize(length);
    masked_.resize(length);
    ASSERT_EQ(getrandom(mask_.data(), length, 0), static_cast<ssize_t>(length));
    const auto* in = static_cast<const std::uint8_t*>(bytes);
    for (std::size_t i = 0; i < length; ++i) masked_[i] = in[i] ^ mask_[i];
  }

  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] std::size_t size() const { return masked_.size(); }
  // The rolling hash of the piece at `offset`.
  [[nodiscard]] std::uint64_t pieceHash(std::size_t offset) const {
    std::uint64_t hash = 0;
    for (std::size_t i = offset; i < offset + piece; ++i) hash = hash * hashBase + (masked_[i] ^ mask_[i]);
    return hash;
  }
  [[nodiscard]] bool pieceAt(const std::uint8_t* bytes, std::size_t offset) const {
    for (std::size_t i = 0; i < piece; ++i) {
      if ((bytes[i] ^ mask_[offset + i]) != masked_[offset + i]) return false;
    }
    return true;
  }
  // Writes the bytes in the clear, for a copy the search must find.
  void reveal(std::uint8_t* out) const {
    for (std::size_t i = 0; i < masked_.size(); ++i) out[i] = masked_[i] ^ mask_[i];
  }

 private:
  std::string name_;
  std::vector<std::uint8_t> mask_;
  std::vector<std::uint8_t> masked_;
};

struct Hit {
  std::string needle;
  std::uintptr_t address;  // where the copy's first byte is or would be
  std::string region;      // the mapping's name in /proc/self/maps, or "anonymous"
  bool inSecretPool;
  bool operator<(const Hit& other) const {
    return std::tie(needle, address) < std::tie(other.needle, other.address);
  }
};

// Every piece of every needle, by hash, behind a bit filter that keeps the
// per-byte cost of the search to a shift and a test.
class Pieces {
 public:
  explicit Pieces(const std::vector<const MaskedNeedle*>& needles) : filter_(filterBits / 64) {
    for (const auto* needle : needles) {
      for (std::size_t offset = 0; offset + piece <= needle->size(); ++offset) {
        const std::uint64_t hash = needle->pieceHash(offset);
        byHash_.emplace(hash, Piece{needle, offset});
        filter_[slot(hash) / 64] |= std::uint64_t{1} << (slot(hash) % 64);
      }
    }
  }
  [[nodiscard]] bool maybe(std::uint64_t hash) const {
    return filter_[slot(hash) / 64] >> (slot(hash) % 64) & 1;
  }
  template <typename Found>
  void check(std::uint64_t hash, const std::uint8_t* bytes, Found found) const {
    const auto [first, last] = byHash_.equal_range(hash);
    for (auto it = first; it != last; ++it) {
      if (it->second.needle->pieceAt(bytes, it->second.offset)) found(it->second);
    }
  }
  struct Piece {
    const MaskedNeedle* needle;
    std::size_t offset;
  };

 private:
  static constexpr std::size_t filterBits = std::size_t{1} << 20;
  static std::size_t slot(std::uint64_t hash) { return static_cast<std::size_t>(hash >> 44); }
  std::unordered_multimap<std::uint64_t, Piece> byHash_;
  std::vector<std::uint64_t> filter_;
};

// Regions this large are sanitizer shadow reservations, which mirror
// metadata about memory, not its bytes; nothing of ours is as big.
constexpr std::uintptr_t largestScanned = std::uintptr_t{4} << 30;

// Every copy in the process's readable mappings of a piece of a needle.
// Reads through /proc/self/mem, which skips unreadable pages cleanly, into
// a buffer of its own that is left out of the search and wiped per chunk.
std::vector<Hit> scanProcess(const std::vector<const MaskedNeedle*>& needles) {
  const Pieces pieces(needles);
  std::uint64_t topPower = 1;  // hashBase^(piece-1), to roll the first byte out
  for (std::size_t i = 1; i < piece; ++i) topPower *= hashBase;

  std::set<Hit> hits;
  constexpr std::size_t chunk = 1 << 20;
  void* mapped = mmap(nullptr, chunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  EXPECT_NE(mapped, MAP_FAILED);
  if (mapped == MAP_FAILED) return {};
  auto* buffer = static_cast<std::uint8_t*>(mapped);
  const auto bufferStart = reinterpret_cast<std::uintptr_t>(buffer);
  const int mem = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(mem, 0) << std::strerror(errno);
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));

  std::ifstream maps("/proc/self/maps");
  std::vector<std::string> lines;
  for (std::string line; std::getline(maps, line);) lines.push_back(line);
  for (const auto& entry : lines) {
    std::istringstream fields(entry);
    std::uintptr_t start = 0, end = 0;
    char dash = 0;
    std::string perms, offset, device, inode, name;
    fields >> std::hex >> start >> dash >> end >> perms >> offset >> device >> inode;
    std::getline(fields >> std::ws, name);
    if (perms.empty() || perms[0] != 'r' || name == "[vvar]" || name == "[vsyscall]") continue;
    if (start == bufferStart || end - start > largestScanned) continue;
    std::uintptr_t at = start;
    while (mem >= 0 && at < end) {
      const std::size_t want = std::min<std::uintptr_t>(chunk, end - at);
      const ssize_t got = pread(mem, buffer, want, static_cast<off_t>(at));
      if (got <= 0) {  // an unreadable page: step over it
        at += page;
        continue;
      }
      const auto length = static_cast<std::size_t>(got);
      if (length >= piece) {
        std::uint64_t hash = 0;
        for (std::size_t i = 0; i < piece; ++i) hash = hash * hashBase + buffer[i];
        for (std::size_t i = 0;; ++i) {
          if (pieces.maybe(hash)) {
            pieces.check(hash, buffer + i, [&](const Pieces::Piece& found) {
              const std::uintptr_t copy = at + i - found.offset;
              hits.insert({found.needle->name(), copy, name.empty() ? "anonymous" : name,
                            secret::Pool::process()
                                .protectionOf(reinterpret_cast<const void*>(at + i))
                                .has_value()});
            });
          }
          if (i + piece >= length) break;
          hash = (hash - buffer[i] * topPower) * hashBase + buffer[i + piece];
        }
      }
      secret::wipe(buffer, length);
      // The next chunk starts a piece early, so that none is missed between.
      at += length < want || length < piece ? length : length - piece + 1;
    }
  }
  if (mem >= 0) close(mem);
  EXPECT_EQ(munmap(mapped, chunk), 0);
  return {hits.begin(), hits.end()};
}

std::string describe(const std::vector<Hit>& hits) {
  std::ostringstream out;
  for (const auto& hit : hits) {
    out << "\n  " << hit.needle << " at 0x" << std::hex << hit.address << std::dec << " in "
        << hit.region << (hit.inSecretPool ? " (secret pool)" : "");
  }
  return out.str();
}

std::size_t count(const std::vector<Hit>& hits, const std::string& needle) {
  return static_cast<std::size_t>(
      std::count_if(hits.begin(), hits.end(), [&](const Hit& h) { return h.needle == needle; }));
}

class KeyMemory : public keywindow_testing::KeyWindowFixture {
 protected:
  KeyMemory() {
    source = [this](std::uint8_t* buffer, std::size_t length) {
      const ssize_t got = getrandom(buffer, length, 0);
      if (got == static_cast<ssize_t>(length)) scalar.absorb(buffer, length);
      return got;
    };
    selfTest = &publishedSelfTest;
    // Takes what it is given and keeps none of it, like a clipboard whose
    // owner has already handed the text on.
    clipboard.keepTexts = false;
  }

  MaskedNeedle scalar{"the scalar"};
  MaskedNeedle privateText{"the private key text"};
  MaskedNeedle publicText{"the public key text"};
  keys::SelfTest publishedSelfTest{keys::publishedAnswers};
};

TEST_F(KeyMemory, NothingOfAPairOutlivesItsDialog) {
  click(createButton());
  ASSERT_EQ(window.dialogs().size(), 1u);
  const std::string_view heading = "Private Key: \n\n";
  const std::string_view pkLabel = label("Private Key: ").text();
  const std::string_view pubLabel = label("Public Key: ").text();
  ASSERT_EQ(pkLabel.size(), heading.size() + 51);
  privateText.absorb(pkLabel.data() + heading.size(), 51);
  publicText.absorb(pubLabel.data() + pubLabel.size() - 52, 52);
  ASSERT_EQ(scalar.size(), 32u);
  const std::vector<const MaskedNeedle*> needles{&scalar, &privateText, &publicText};

  // While the dialog is open its labels and copy actions hold the texts, in
  // the pool; the scalar is gone as soon as the texts are made.
  {
    const auto hits = scanProcess(needles);
    EXPECT_GE(count(hits, privateText.name()), 2u) << "the label and the copy action" << describe(hits);
    EXPECT_GE(count(hits, publicText.name()), 2u) << describe(hits);
    EXPECT_EQ(count(hits, scalar.name()), 0u) << describe(hits);
    for (const auto& hit : hits) EXPECT_TRUE(hit.inSecretPool) << describe({hit});
  }

  // The search finds bytes on the ordinary heap too: a deliberate copy of
  // the scalar is found, once, outside the pool.
  {
    std::vector<std::uint8_t> copy(scalar.size());
    scalar.reveal(copy.data());
    // Its first half overwritten, as a freed block's would be: still found.
    secret::wipe(copy.data(), piece);
    const auto hits = scanProcess({&scalar});
    secret::wipe(copy.data(), copy.size());
    ASSERT_EQ(hits.size(), 1u) << describe(hits);
    EXPECT_EQ(hits[0].address, reinterpret_cast<std::uintptr_t>(copy.data()));
    EXPECT_FALSE(hits[0].inSecretPool);
  }

  click(button("Copy PrivateKey"));
  click(window.dialogs().back()->dismissButton());
  click(button("Copy PubKey"));
  click(window.dialogs().back()->dismissButton());
  ASSERT_EQ(clipboard.lengths, (std::vector<std::size_t>{51, 52}));
  click(window.dialogs().back()->dismissButton());
  ASSERT_TRUE(window.dialogs().empty());

  const auto hits = scanProcess(needles);
  EXPECT_TRUE(hits.empty()) << describe(hits);
}

}  // namespace
