// The embedded logo is the PNG the program names: 450 x 300, 8-bit RGBA (colour
// type 6), not interlaced, read straight from its IHDR chunk.
#include <gtest/gtest.h>

#include <cstring>

#include "resources.h"

namespace {

std::uint32_t bigEndian(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

TEST(Logo, IsA450By300RgbaPngNotInterlaced) {
  const auto& logo = resources::ResourceQzrPng;
  EXPECT_EQ(logo.name, "qzr.png");
  const auto bytes = logo.content;
  ASSERT_GE(bytes.size(), 33u);
  EXPECT_EQ(std::memcmp(bytes.data(), "\x89PNG\r\n\x1a\n", 8), 0);
  EXPECT_EQ(bigEndian(&bytes[8]), 13u);
  EXPECT_EQ(std::memcmp(&bytes[12], "IHDR", 4), 0);
  EXPECT_EQ(bigEndian(&bytes[16]), 450u);
  EXPECT_EQ(bigEndian(&bytes[20]), 300u);
  EXPECT_EQ(bytes[24], 8) << "bit depth";
  EXPECT_EQ(bytes[25], 6) << "colour type RGBA";
  EXPECT_EQ(bytes[28], 0) << "interlace method";
}

}  // namespace
