// Base58 text encoding with the alphabet
// "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz".
//
// The input is read as one unsigned big-endian integer; every leading zero
// byte becomes one "1" in front of the digits of that integer. An empty
// input gives an empty text; all-zero input gives one "1" per byte.
//
// The encoder is meant for key material: the returned text is in the secret
// pool, allocated once at its final capacity, and the encoder wipes its own
// scratch memory before it returns. Thread-safe; no shared state.
#pragma once

#include <cstdint>
#include <span>

#include "secret/secret.h"

namespace base58 {

// Returns the Base58 text of `bytes`. Inputs of any length are accepted.
[[nodiscard]] secret::String encode(std::span<const std::uint8_t> bytes);

}  // namespace base58
