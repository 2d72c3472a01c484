// No copy of a key outlives its dialog: the real key window, driven
// headless, makes, shows and copies a pair; then every readable byte of this
// process is searched for the scalar and both texts.
//
// A leak need not be whole: a freed heap block has its first bytes
// overwritten by the allocator's links. So the search looks for every
// 16-byte piece of each secret (about 90 bits of a text), through a rolling
// hash, and reports each copy once, at the place its first byte would be.
//
// A text is also searched for as ImGui draws it: a run of glyph quads in a
// vertex buffer, each naming its character by the texture coordinates of
// its corners in the font atlas (ImFontGlyph's U0 V0 U1 V1). A run of 16
// characters of a key is enough to tell it.
//
// The searched-for bytes must not be in memory themselves, or the search
// would find its own needles: each is held XOR-masked with random bytes and
// unmasked one byte at a time, in registers, while hashing and comparing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "desktop/null/null_headless.h"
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
  // The byte at `offset`, unmasked.
  [[nodiscard]] std::uint8_t at(std::size_t offset) const { return masked_[offset] ^ mask_[offset]; }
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

// The glyphs of the current ImGui context's fonts as its text vertices name
// them. A glyph quad is four ImDrawVerts (ImFont::RenderText): the corners
// top left, top right, bottom right, bottom left, with the texture
// coordinates (U0 V0) (U1 V0) (U1 V1) (U0 V1).
class GlyphQuads {
 public:
  static constexpr std::size_t quadBytes = 4 * sizeof(ImDrawVert);

  GlyphQuads() : filter_(filterBits / 64) {
    for (const ImFont* font : ImGui::GetIO().Fonts->Fonts) {
      for (const ImFontGlyph& glyph : font->Glyphs) {
        if (!glyph.Visible || glyph.Codepoint < 0x21 || glyph.Codepoint > 0x7e) continue;
        const Corner first{bits(glyph.U0), bits(glyph.V0)};
        byFirst_.emplace(first.key(), Glyph{bits(glyph.U1), bits(glyph.V1),
                                            static_cast<std::uint8_t>(glyph.Codepoint)});
        filter_[slot(first.key()) / 64] |= std::uint64_t{1} << (slot(first.key()) % 64);
      }
    }
  }

  // The character of the glyph quad whose first vertex starts at `vertex`,
  // or 0 when none starts there. Reads quadBytes bytes.
  [[nodiscard]] std::uint8_t at(const std::uint8_t* vertex) const {
    const Corner first = uvOf(vertex, 0);
    if (!(filter_[slot(first.key()) / 64] >> (slot(first.key()) % 64) & 1)) return 0;
    const auto [from, to] = byFirst_.equal_range(first.key());
    for (auto it = from; it != to; ++it) {
      const Glyph& glyph = it->second;
      if (uvOf(vertex, 1) == Corner{glyph.u1, first.v} &&
          uvOf(vertex, 2) == Corner{glyph.u1, glyph.v1} &&
          uvOf(vertex, 3) == Corner{first.u, glyph.v1}) {
        return glyph.character;
      }
    }
    return 0;
  }

  // Writes `text` as ImGui would draw it in `font`, for a copy the search
  // must find; false when the font lacks one of its characters.
  static bool draw(const ImFont& font, const MaskedNeedle& text, std::size_t length,
                   std::vector<ImDrawVert>& out) {
    out.resize(4 * length);
    for (std::size_t i = 0; i < length; ++i) {
      const ImFontGlyph* glyph = font.FindGlyphNoFallback(text.at(i));
      if (!glyph) return false;
      const float x = 10.0f * static_cast<float>(i);
      out[4 * i + 0] = {{x, 0}, {glyph->U0, glyph->V0}, IM_COL32_WHITE};
      out[4 * i + 1] = {{x + 8, 0}, {glyph->U1, glyph->V0}, IM_COL32_WHITE};
      out[4 * i + 2] = {{x + 8, 12}, {glyph->U1, glyph->V1}, IM_COL32_WHITE};
      out[4 * i + 3] = {{x, 12}, {glyph->U0, glyph->V1}, IM_COL32_WHITE};
    }
    return true;
  }

 private:
  struct Corner {
    std::uint32_t u, v;
    [[nodiscard]] std::uint64_t key() const { return std::uint64_t{u} << 32 | v; }
    bool operator==(const Corner&) const = default;
  };
  struct Glyph {
    std::uint32_t u1, v1;
    std::uint8_t character;
  };
  static std::uint32_t bits(float value) {
    std::uint32_t out;
    std::memcpy(&out, &value, sizeof out);
    return out;
  }
  static Corner uvOf(const std::uint8_t* vertex, std::size_t corner) {
    Corner uv;
    const std::uint8_t* at = vertex + corner * sizeof(ImDrawVert) + offsetof(ImDrawVert, uv);
    std::memcpy(&uv.u, at, 4);
    std::memcpy(&uv.v, at + 4, 4);
    return uv;
  }
  static constexpr std::size_t filterBits = std::size_t{1} << 16;
  static std::size_t slot(std::uint64_t key) {
    return static_cast<std::size_t>((key * 0x9e3779b97f4a7c15) >> 48);
  }
  std::unordered_multimap<std::uint64_t, Glyph> byFirst_;
  std::vector<std::uint64_t> filter_;
};

// The characters of a text that tell it when seen as glyph quads.
constexpr std::size_t glyphRun = 16;

std::string inGlyphs(const MaskedNeedle& text) { return text.name() + " as glyph quads"; }

// Regions this large are sanitizer shadow reservations, which mirror
// metadata about memory, not its bytes; nothing of ours is as big.
constexpr std::uintptr_t largestScanned = std::uintptr_t{4} << 30;

// Every copy in the process's readable mappings of a piece of a needle, and
// of a run of glyphRun characters of a text in `drawn` as glyph quads of
// the current ImGui context's fonts. Reads through /proc/self/mem, which
// skips unreadable pages cleanly, into a buffer of its own that is left out
// of the search and wiped per chunk.
std::vector<Hit> scanProcess(const std::vector<const MaskedNeedle*>& needles,
                             const std::vector<const MaskedNeedle*>& drawn = {}) {
  const Pieces pieces(needles);
  const GlyphQuads glyphs;
  // Chunks overlap by this much, so that no piece and no run is missed
  // between two; a multiple of 4, so that vertices stay aligned in each.
  constexpr std::size_t overlap = glyphRun * GlyphQuads::quadBytes;
  static_assert(overlap >= piece && overlap % 4 == 0);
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
      const std::string region = name.empty() ? "anonymous" : name;
      const auto found = [&](const std::string& needle, std::uintptr_t copy, std::uintptr_t seen) {
        hits.insert({needle, copy, region,
                     secret::Pool::process().protectionOf(reinterpret_cast<const void*>(seen)).has_value()});
      };
      // Vertices are 4-aligned, and so is every chunk's start.
      for (std::size_t i = 0; !drawn.empty() && i + glyphRun * GlyphQuads::quadBytes <= length; i += 4) {
        const std::uint8_t first = glyphs.at(buffer + i);
        if (first == 0) continue;
        for (const auto* text : drawn) {
          for (std::size_t offset = 0; offset + glyphRun <= text->size(); ++offset) {
            if (text->at(offset) != first) continue;
            std::size_t k = 1;
            while (k < glyphRun &&
                   glyphs.at(buffer + i + k * GlyphQuads::quadBytes) == text->at(offset + k)) {
              ++k;
            }
            if (k == glyphRun) found(inGlyphs(*text), at + i - offset * GlyphQuads::quadBytes, at + i);
          }
        }
      }
      if (length >= piece) {
        std::uint64_t hash = 0;
        for (std::size_t i = 0; i < piece; ++i) hash = hash * hashBase + buffer[i];
        for (std::size_t i = 0;; ++i) {
          if (pieces.maybe(hash)) {
            pieces.check(hash, buffer + i, [&](const Pieces::Piece& match) {
              found(match.needle->name(), at + i - match.offset, at + i);
            });
          }
          if (i + piece >= length) break;
          hash = (hash - buffer[i] * topPower) * hashBase + buffer[i + piece];
        }
      }
      secret::wipe(buffer, length);
      at += length < want || length <= overlap ? length : length - overlap;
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
  const std::vector<const MaskedNeedle*> drawn{&privateText, &publicText};

  // While the dialog is open its labels and copy actions hold the texts, and
  // the frame's vertices spell them, all in the pool; the scalar is gone as
  // soon as the texts are made.
  {
    const auto hits = scanProcess(needles, drawn);
    EXPECT_GE(count(hits, privateText.name()), 2u) << "the label and the copy action" << describe(hits);
    EXPECT_GE(count(hits, publicText.name()), 2u) << describe(hits);
    EXPECT_EQ(count(hits, scalar.name()), 0u) << describe(hits);
    EXPECT_GE(count(hits, inGlyphs(privateText)), 1u) << "the frame's vertices" << describe(hits);
    EXPECT_GE(count(hits, inGlyphs(publicText)), 1u) << describe(hits);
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

  // And glyph quads: a drawing of the private text on the ordinary heap, its
  // first glyph overwritten, is found where it starts.
  {
    std::vector<ImDrawVert> copy;
    ASSERT_TRUE(GlyphQuads::draw(*headless.style().monoBold, privateText, glyphRun + 1, copy));
    secret::wipe(copy.data(), 4 * sizeof(ImDrawVert));
    const auto hits = scanProcess({}, {&privateText});
    secret::wipe(copy.data(), copy.size() * sizeof(ImDrawVert));
    const auto start = reinterpret_cast<std::uintptr_t>(copy.data());
    const auto found = std::find_if(hits.begin(), hits.end(),
                                    [&](const Hit& hit) { return hit.address == start; });
    ASSERT_NE(found, hits.end()) << describe(hits);
    EXPECT_FALSE(found->inSecretPool);
  }

  click(button("Copy PrivateKey"));
  click(window.dialogs().back()->dismissButton());
  click(button("Copy PubKey"));
  click(window.dialogs().back()->dismissButton());
  ASSERT_EQ(clipboard.lengths, (std::vector<std::size_t>{51, 52}));
  click(window.dialogs().back()->dismissButton());
  ASSERT_TRUE(window.dialogs().empty());

  // The frame after the last dialog went has been drawn (click() draws it).
  const auto hits = scanProcess(needles, drawn);
  EXPECT_TRUE(hits.empty()) << describe(hits);
}

}  // namespace

// Where ImGui's memory goes: the font atlas, large and holding nothing of a
// key, on the heap; the rest, the draw lists among them, in the secret pool,
// and little enough of it at any scale to stay locked beside the frame
// segment within an ordinary user's 8 MiB of locked memory.
TEST_F(KeyMemory, ImGuiDrawsInThePoolAndBuildsItsFontsOnTheHeap) {
  for (const float scale : {1.0f, 2.0f, 3.0f, 4.0f}) {
    SCOPED_TRACE(scale);
    headless.setScale(scale, window);
    size = window.initialSize(headless.style());
    headless.frame(window, size);
    click(createButton());
    ASSERT_EQ(window.dialogs().size(), 1u);

    const ImDrawList& list = *ImGui::GetBackgroundDrawList();
    ASSERT_GT(list.VtxBuffer.Size, 0);
    EXPECT_TRUE(secret::Pool::process().protectionOf(list.VtxBuffer.Data));
    EXPECT_TRUE(secret::Pool::process().protectionOf(list.IdxBuffer.Data));
    const ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    EXPECT_FALSE(secret::Pool::process().protectionOf(atlas.TexPixelsRGBA32));
    const auto held = desktop::Stage::imguiMemoryHeld();
    EXPECT_GE(held.heap, static_cast<std::size_t>(atlas.TexWidth) * atlas.TexHeight * 4);
    EXPECT_LT(held.pool, std::size_t{1} << 20);

    click(window.dialogs().back()->dismissButton());
    ASSERT_TRUE(window.dialogs().empty());
  }
}
