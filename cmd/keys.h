// Account key pairs for the QZR chain and their two texts.
//
// Private key text: Base58 of 0x80 || d (32 bytes, big-endian, as drawn) ||
// first 4 bytes of SHA-256(SHA-256(0x80 || d)); always 51 characters,
// "5" then H, J or K. No compression flag stands before the checksum.
//
// Public key text: publicKeyPrefix ("QZ") followed by Base58 of P || first 4
// bytes of RIPEMD-160(P), where P is the 33-byte compressed point d·G;
// always 52 characters.
//
// Texts are returned by value and owned by the caller; `KeyPair` wipes them
// when it goes away. Calls must not overlap (the process-wide prefix setting
// and the shared curve context are used without a lock); the key window
// calls from its single event task only.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

namespace keys {

// The prefix of the public key text at the moment it is formatted.
// generateKey writes "QZ" into it at the start of every call.
extern std::string publicKeyPrefix;

struct KeyPair {
  std::string privateKey;  // 51 characters
  std::string publicKey;   // 52 characters

  KeyPair() = default;
  KeyPair(const KeyPair&) = default;
  KeyPair(KeyPair&&) noexcept = default;
  KeyPair& operator=(const KeyPair&) = default;
  KeyPair& operator=(KeyPair&&) noexcept = default;
  ~KeyPair();  // wipes both texts
};

// A random source with the contract of getrandom(2): reads up to `length`
// bytes into `buffer` and returns how many it read (possibly fewer), or -1
// with errno set.
using RandomSource = std::function<ssize_t(std::uint8_t* buffer, std::size_t length)>;

// The operating system's source: getrandom(2) with flags 0.
ssize_t osRandom(std::uint8_t* buffer, std::size_t length);

// A failed draw. `cause` is the source's own error.
struct DrawError {
  std::error_code cause;
  // "error feeding crypto-rand numbers to seed ephemeral private key: " +
  // the cause's text.
  [[nodiscard]] std::string text() const;
};

// Either a key pair or the reason there is none.
struct KeyResult {
  std::optional<KeyPair> pair;
  DrawError error;  // meaningful only when `pair` is empty
};

// Makes a new key pair from 32 bytes of `source`. A short read is read
// again, EINTR is retried; any other error fails the draw and the bytes read
// so far are dropped. A draw that is not a valid scalar (zero, or not below
// the group order) is drawn again. Writes nothing anywhere; every buffer
// that held secret bytes is wiped before it returns.
[[nodiscard]] KeyResult makeKeyPair(const RandomSource& source);

// The program's entry: sets publicKeyPrefix to "QZ", then makes a key pair
// from `source`. On failure hands the line "Failed to generate private key: "
// + " " + DrawError::text() + "\n" to standard output (lib/output: it never
// waits for the device) and returns no texts.
[[nodiscard]] std::optional<KeyPair> generateKey(const RandomSource& source = osRandom);

}  // namespace keys
