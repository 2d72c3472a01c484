// Static in-memory resources compiled into the program: no file is opened
// at run time. Contents live for the whole process.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace resources {

struct StaticResource {
  std::string_view name;
  std::span<const std::uint8_t> content;
};

// The product logo, "qzr.png": 450 x 300, 8-bit RGBA PNG.
extern const StaticResource ResourceQzrPng;

// One picture of the logo: the same artwork at `scale` times the size of
// ResourceQzrPng (1, 2 or 3), drawn for light backgrounds or, when `dark`,
// for dark ones.
struct LogoPicture {
  int scale;
  bool dark;
  StaticResource resource;
};

// Every picture of the logo; the first is ResourceQzrPng (1x, light).
extern const std::array<LogoPicture, 6> LogoPictures;

}  // namespace resources
