#include "base58/base58.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "support/base58_decode.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Expected texts computed by hand with Python's integer arithmetic
// (tests/keyvectors.py's base58), not by the code under test.
TEST(Base58, EncodesTable) {
  struct Case {
    const char* name;
    Bytes input;
    const char* want;
  };
  const Case cases[] = {
      {"empty input gives an empty text", {}, ""},
      {"one zero byte", {0x00}, "1"},
      {"all zero bytes give one 1 each", {0, 0, 0, 0}, "1111"},
      {"leading zeros before a value", {0x00, 0x00, 0x01}, "112"},
      {"digit boundary 57", {57}, "z"},
      {"digit boundary 58", {58}, "21"},
      {"one byte 0xff", {0xff}, "5Q"},
      {"two bytes", {0x01, 0x00}, "5R"},
      {"all 0xff, a limb and a half", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, "3CUsUpv9t"},
      {"text", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, "StV1DL6CwTryKyV"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base58::encode(c.input), c.want);
  }
}

// The limb-wise encoder against the plain decoder, for lengths around the
// 4-byte limb and 5-digit chunk boundaries and past the on-stack buffers.
TEST(Base58, RoundTripsEveryLength) {
  std::mt19937 rng(7);
  for (std::size_t length = 0; length <= 80; ++length) {
    for (int zeros = 0; zeros <= 2; ++zeros) {
      Bytes input(length);
      for (auto& b : input) b = static_cast<std::uint8_t>(rng());
      for (int i = 0; i < zeros && i < static_cast<int>(length); ++i) input[i] = 0;
      SCOPED_TRACE(testing::Message() << "length " << length << ", zeros " << zeros);
      const auto decoded = decodeBase58(base58::encode(input));
      ASSERT_TRUE(decoded);
      EXPECT_EQ(*decoded, input);
    }
  }
}

}  // namespace
