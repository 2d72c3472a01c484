// Checks on raw memory for the tests of lib/secret.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace test_support {

// Whether all `length` bytes at `block` are zero.
inline bool allZero(const void* block, std::size_t length) {
  const auto* bytes = static_cast<const std::uint8_t*>(block);
  return std::all_of(bytes, bytes + length, [](std::uint8_t b) { return b == 0; });
}

}  // namespace test_support
