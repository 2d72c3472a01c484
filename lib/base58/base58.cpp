#include "base58/base58.h"

#include <algorithm>
#include <array>
#include <vector>

namespace base58 {
namespace {

constexpr char alphabet[] =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// The number is held in base 2^32 limbs and divided by 58^5 per pass, so
// one pass yields five digits. 58^5 < 2^32 keeps every step within 64-bit
// arithmetic, and a constant divisor compiles to a multiplication: this is
// several times faster than dividing byte by byte by 58.
constexpr std::uint32_t digitsPerChunk = 5;
constexpr std::uint64_t chunkBase = 58ull * 58 * 58 * 58 * 58;

// Key payloads are 37 bytes; they stay on the stack. Longer inputs fall back
// to the heap with the same algorithm.
constexpr std::size_t stackLimbs = 16;
constexpr std::size_t stackDigits = 96;

// Digits for `n` bytes: log(256)/log(58) = 1.3657..., rounded up, plus a
// chunk of slack for the last partial pass.
constexpr std::size_t maxDigits(std::size_t n) {
  return n * 137 / 100 + 1 + digitsPerChunk;
}

secret::String encodeWith(std::span<const std::uint8_t> bytes,
                       std::uint32_t* limbs, char* digits) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  const auto number = bytes.subspan(zeros);

  // Big-endian limbs; the first limb takes the leftover high bytes.
  const std::size_t limbCount = (number.size() + 3) / 4;
  std::size_t byteIndex = 0;
  for (std::size_t i = 0; i < limbCount; ++i) {
    const std::size_t take =
        i == 0 && number.size() % 4 != 0 ? number.size() % 4 : 4;
    std::uint32_t limb = 0;
    for (std::size_t k = 0; k < take; ++k) limb = limb << 8 | number[byteIndex++];
    limbs[i] = limb;
  }

  // Digits come out least significant first.
  std::size_t digitCount = 0;
  std::size_t first = 0;  // index of the most significant non-zero limb
  while (first < limbCount) {
    std::uint64_t remainder = 0;
    for (std::size_t i = first; i < limbCount; ++i) {
      const std::uint64_t value = remainder << 32 | limbs[i];
      limbs[i] = static_cast<std::uint32_t>(value / chunkBase);
      remainder = value % chunkBase;
    }
    while (first < limbCount && limbs[first] == 0) ++first;
    for (std::uint32_t k = 0; k < digitsPerChunk; ++k) {
      digits[digitCount++] = static_cast<char>(remainder % 58);
      remainder /= 58;
    }
  }
  // The last pass may have produced zero digits above the top of the number.
  while (digitCount > 0 && digits[digitCount - 1] == 0) --digitCount;

  secret::String text;
  text.reserve(zeros + digitCount);
  text.append(zeros, '1');
  for (std::size_t i = digitCount; i > 0; --i) text.push_back(alphabet[static_cast<unsigned char>(digits[i - 1])]);
  return text;
}

}  // namespace

secret::String encode(std::span<const std::uint8_t> bytes) {
  const std::size_t limbCount = (bytes.size() + 3) / 4;
  const std::size_t digitCount = maxDigits(bytes.size());
  if (limbCount <= stackLimbs && digitCount <= stackDigits) {
    std::array<std::uint32_t, stackLimbs> limbs;
    std::array<char, stackDigits> digits;
    secret::String text = encodeWith(bytes, limbs.data(), digits.data());
    secret::wipe(limbs.data(), sizeof limbs);
    secret::wipe(digits.data(), sizeof digits);
    return text;
  }
  // The pool wipes these when they go.
  std::vector<std::uint32_t, secret::Allocator<std::uint32_t>> limbs(limbCount);
  std::vector<char, secret::Allocator<char>> digits(digitCount);
  return encodeWith(bytes, limbs.data(), digits.data());
}

}  // namespace base58
