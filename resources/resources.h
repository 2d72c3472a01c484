// Static in-memory resources compiled into the program: no file is opened
// at run time. Contents live for the whole process.
#pragma once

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

}  // namespace resources
