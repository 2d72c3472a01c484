// The embedded logo is the PNG the program names: 450 x 300, 8-bit RGBA (colour
// type 6), not interlaced, read straight from its IHDR chunk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "resources/resources.h"
#include "ui/style.h"
#include "ui/widgets.h"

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

// Every picture of the logo: a PNG of the same kind at its scale's size.
TEST(Logo, EveryPictureIsTheLogoAtItsScale) {
  ASSERT_EQ(resources::LogoPictures[0].resource.content.data(),
            resources::ResourceQzrPng.content.data());
  for (const auto& picture : resources::LogoPictures) {
    SCOPED_TRACE(picture.resource.name);
    const auto bytes = picture.resource.content;
    ASSERT_GE(bytes.size(), 33u);
    EXPECT_EQ(std::memcmp(bytes.data(), "\x89PNG\r\n\x1a\n", 8), 0);
    EXPECT_EQ(bigEndian(&bytes[16]), 450u * picture.scale);
    EXPECT_EQ(bigEndian(&bytes[20]), 300u * picture.scale);
    EXPECT_EQ(bytes[25], 6) << "colour type RGBA";
    EXPECT_TRUE(ui::decodePng(bytes)) << "decodes whole";
  }
}

// WCAG relative luminance of an 8-bit sRGB colour.
double luminance(const std::uint8_t* rgb) {
  double channels[3];
  for (int i = 0; i < 3; ++i) {
    const double c = rgb[i] / 255.0;
    channels[i] = c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  }
  return 0.2126 * channels[0] + 0.7152 * channels[1] + 0.0722 * channels[2];
}

double contrast(double a, double b) { return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05); }

// The letters QZR (right of x = 215 in 1x pixels) read on the background
// of the theme each picture is drawn for: every opaque pixel of them at
// least 4.5 : 1 against it (the navy letters on the dark theme were 1.2 : 1).
TEST(Logo, LettersReadOnTheBackgroundOfTheirTheme) {
  for (const auto& picture : resources::LogoPictures) {
    SCOPED_TRACE(picture.resource.name);
    const auto theme = ui::themeFor(picture.dark ? ui::Variant::Dark : ui::Variant::Light);
    const std::uint8_t background[3] = {static_cast<std::uint8_t>(theme.background >> IM_COL32_R_SHIFT),
                                        static_cast<std::uint8_t>(theme.background >> IM_COL32_G_SHIFT),
                                        static_cast<std::uint8_t>(theme.background >> IM_COL32_B_SHIFT)};
    const double ground = luminance(background);
    const auto pixels = ui::decodePng(picture.resource.content);
    ASSERT_TRUE(pixels);
    double lowest = 1e9;
    int letterPixels = 0;
    for (int y = 0; y < pixels->height; ++y) {
      for (int x = 215 * picture.scale; x < pixels->width; ++x) {
        const std::uint8_t* p = &pixels->rgba[(static_cast<std::size_t>(y) * pixels->width + x) * 4];
        if (p[3] != 255) continue;  // edges blend with the background
        lowest = std::min(lowest, contrast(luminance(p), ground));
        ++letterPixels;
      }
    }
    EXPECT_GT(letterPixels, 1000 * picture.scale * picture.scale);
    EXPECT_GE(lowest, 4.5);
  }
}

}  // namespace
