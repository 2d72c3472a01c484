// A plain byte-by-byte Base58 decoder for tests, written separately from the
// product's word-wise encoder so that each checks the other.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

inline std::optional<std::vector<std::uint8_t>> decodeBase58(std::string_view text) {
  constexpr std::string_view alphabet =
      "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  std::vector<std::uint8_t> number;  // big-endian
  for (char c : text) {
    const auto digit = alphabet.find(c);
    if (digit == std::string_view::npos) return std::nullopt;
    unsigned carry = static_cast<unsigned>(digit);
    for (auto it = number.rbegin(); it != number.rend(); ++it) {
      carry += *it * 58u;
      *it = static_cast<std::uint8_t>(carry);
      carry >>= 8;
    }
    while (carry) {
      number.insert(number.begin(), static_cast<std::uint8_t>(carry));
      carry >>= 8;
    }
  }
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  // Digits "1" after the leading run add nothing to `number` when it is still
  // empty, so drop the value's own leading zero bytes before adding the ones.
  std::size_t skip = 0;
  while (skip < number.size() && number[skip] == 0) ++skip;
  std::vector<std::uint8_t> bytes(ones, 0);
  bytes.insert(bytes.end(), number.begin() + static_cast<long>(skip), number.end());
  return bytes;
}
