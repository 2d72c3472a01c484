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
// Texts are returned by value and owned by the caller; every buffer on the
// way that held the scalar, a payload, a digest state or a text is in the
// secret pool (lib/secret) and wiped when released. Calls must not overlap
// (the process-wide prefix setting, the shared curve context and the
// self-test's verdict are used without a lock); the key window calls from
// its single event task only.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <system_error>

#include "secret/secret.h"

namespace keys {

// The prefix of the public key text at the moment it is formatted.
// generateKey writes "QZ" into it at the start of every call.
extern std::string publicKeyPrefix;

struct KeyPair {
  secret::String privateKey;  // 51 characters
  secret::String publicKey;   // 52 characters
};

// A random source with the contract of getrandom(2): reads up to `length`
// bytes into `buffer` and returns how many it read (possibly fewer), or -1
// with errno set.
using RandomSource = std::function<ssize_t(std::uint8_t* buffer, std::size_t length)>;

// The operating system's source: getrandom(2) with flags 0; on Windows
// BCryptGenRandom with the system's preferred generator, whose failure is
// EIO (keys_win32.cpp).
ssize_t osRandom(std::uint8_t* buffer, std::size_t length);

// Why there is no key pair: the error of every call that makes one.
struct KeyError {
  // The random source's own error when the draw failed; empty otherwise.
  std::error_code cause;
  // What else failed, in plain words; empty for a failed draw.
  std::string failure;
  // For a failed draw "error feeding crypto-rand numbers to seed ephemeral
  // private key: " + the cause's text; otherwise `failure`.
  [[nodiscard]] std::string text() const;
};

// Makes a new key pair from 32 bytes of `source`. A short read is read
// again, EINTR is retried; any other error fails the draw and the bytes read
// so far are dropped: the error then has the source's error as its cause. A
// draw that is not a valid scalar (zero, or not below the group order) is
// drawn again. Every result of the curve library is checked: a refusal, or
// no memory left for key material, gives an error whose failure says what
// failed. Writes nothing anywhere.
[[nodiscard]] std::expected<KeyPair, KeyError> makeKeyPair(const RandomSource& source);

// A scalar and the texts it must give.
struct KnownAnswer {
  const char* name;
  std::array<std::uint8_t, 32> scalar;
  const char* privateText;
  const char* publicText;
};

// The scalar 1, and the scalar of the widely published example of a private
// key text (5HueCGU8...), with the texts independent arithmetic gives.
extern const std::array<KnownAnswer, 2> publishedAnswers;

// A known-answer test of the whole derivation (curve, digests, Base58), run
// once: the first verdict() makes the pair of every answer with makeKeyPair
// and compares both texts; later calls return the kept verdict. Uses
// publicKeyPrefix as makeKeyPair does. Same thread rules as generateKey.
class SelfTest {
 public:
  explicit SelfTest(std::span<const KnownAnswer> answers) : answers_(answers) {}

  // Nothing when every answer matched; otherwise what failed, in plain
  // words ("self-test failed: " and which answer, or why it had no pair).
  [[nodiscard]] const std::expected<void, std::string>& verdict();

 private:
  std::span<const KnownAnswer> answers_;
  bool ran_ = false;
  std::expected<void, std::string> verdict_;
};

// The process's self-test over publishedAnswers.
SelfTest& processSelfTest();

// The program's entry: sets publicKeyPrefix to "QZ", runs `selfTest` (once
// per SelfTest, so only before the first key), then makes a key pair from
// `source`. Returns the pair; or, on any failure, the self-test's included
// (its verdict as the failure), the error, once it has handed the line
// "Failed to generate private key: " + " " + KeyError::text() + "\n" to
// standard output (lib/output: it never waits for the device).
[[nodiscard]] std::expected<KeyPair, KeyError> generateKey(
    const RandomSource& source = osRandom, SelfTest& selfTest = processSelfTest());

}  // namespace keys
