// Random sources for tests and benchmarks that need a known key pair: each
// is a plain function that a keys::RandomSource holds, fills the whole
// buffer it is given and reports it full, and gives the same bytes on every
// call, so that a run draws the same texts every time.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace test_support {

// Byte i is 0x5A ^ i: an ordinary private key, none of whose bytes is zero.
inline ssize_t fixedRandom(std::uint8_t* buffer, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) buffer[i] = static_cast<std::uint8_t>(0x5A ^ i);
  return static_cast<ssize_t>(length);
}

// The scalar 1, big-endian: zeros and a last byte of 1. Its pair is the
// first row of tests/keyvectors.py, so texts can be compared with it.
inline ssize_t scalarOne(std::uint8_t* buffer, std::size_t length) {
  std::memset(buffer, 0, length);
  buffer[length - 1] = 1;
  return static_cast<ssize_t>(length);
}

}  // namespace test_support
