#include "keys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <secp256k1.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <span>

#include "base58.h"
#include "output.h"

namespace keys {

std::string publicKeyPrefix;

namespace {

constexpr std::uint8_t privateVersion = 0x80;
constexpr std::size_t scalarSize = 32;
constexpr std::size_t pointSize = 33;
constexpr std::size_t checksumSize = 4;
constexpr std::size_t payloadSize = 37;

template <typename T>
void cleanse(T& object) {
  OPENSSL_cleanse(&object, sizeof object);
}

// Wipes a buffer on every way out of the scope that holds it.
template <typename T>
class WipeOnExit {
 public:
  explicit WipeOnExit(T& object) : object_(object) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { cleanse(object_); }

 private:
  T& object_;
};

// Fills `out` completely or reports the source's error. Partial reads are
// kept in `out` only until the caller wipes it.
std::optional<std::error_code> draw(const RandomSource& source,
                                    std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t got = source(out.data() + filled, out.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::error_code(errno, std::generic_category());
    }
    filled += static_cast<std::size_t>(got);
  }
  return std::nullopt;
}

// One curve context for the process. Creating a context costs about as much
// as a key, so it is made once; it is blinded once against side channels.
// If the blinding draw fails the context still computes correct keys, so it
// is used unblinded and nothing is reported.
const secp256k1_context* curve() {
  static const secp256k1_context* const context = [] {
    secp256k1_context* made = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    std::array<std::uint8_t, 32> seed;
    if (!draw(osRandom, seed)) {
      [[maybe_unused]] const int blinded = secp256k1_context_randomize(made, seed.data());
    }
    cleanse(seed);
    return made;
  }();
  return context;
}

// Digests are looked up once: a fetch per call costs as much as both digests.
const EVP_MD* sha256() {
  static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

const EVP_MD* ripemd160() {
  static const EVP_MD* const md = EVP_MD_fetch(nullptr, "RIPEMD160", nullptr);
  return md;
}

void digest(const EVP_MD* md, std::span<const std::uint8_t> in, std::uint8_t* out) {
  EVP_Digest(in.data(), in.size(), out, nullptr, md, nullptr);
}

}  // namespace

KeyPair::~KeyPair() {
  OPENSSL_cleanse(privateKey.data(), privateKey.size());
  OPENSSL_cleanse(publicKey.data(), publicKey.size());
}

ssize_t osRandom(std::uint8_t* buffer, std::size_t length) {
  return getrandom(buffer, length, 0);
}

std::string DrawError::text() const {
  return "error feeding crypto-rand numbers to seed ephemeral private key: " +
         cause.message();
}

KeyResult makeKeyPair(const RandomSource& source) {
  // payload = 0x80 || d || checksum; d is drawn straight into its place.
  std::array<std::uint8_t, payloadSize> privatePayload;
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> hash;
  secp256k1_pubkey point;
  WipeOnExit wipePayload(privatePayload);
  WipeOnExit wipeHash(hash);
  WipeOnExit wipePoint(point);

  const std::span<std::uint8_t> scalar(privatePayload.data() + 1, scalarSize);
  // The curve library rejects zero and values not below the group order;
  // such a draw is no private key, so draw again (chance below 2^-127).
  do {
    if (const auto failure = draw(source, scalar)) {
      return {std::nullopt, DrawError{*failure}};
    }
  } while (!secp256k1_ec_pubkey_create(curve(), &point, scalar.data()));

  std::array<std::uint8_t, payloadSize> publicPayload;
  std::size_t pointLength = pointSize;
  secp256k1_ec_pubkey_serialize(curve(), publicPayload.data(), &pointLength, &point,
                                SECP256K1_EC_COMPRESSED);
  digest(ripemd160(), std::span(publicPayload).first(pointSize), hash.data());
  std::copy_n(hash.begin(), checksumSize, publicPayload.begin() + pointSize);

  privatePayload[0] = privateVersion;
  digest(sha256(), std::span(privatePayload).first(1 + scalarSize), hash.data());
  digest(sha256(), std::span(hash).first(32), hash.data());
  std::copy_n(hash.begin(), checksumSize, privatePayload.begin() + 1 + scalarSize);

  KeyResult result{KeyPair{}, {}};
  result.pair->privateKey = base58::encode(privatePayload);
  result.pair->publicKey = publicKeyPrefix + base58::encode(publicPayload);
  return result;
}

std::optional<KeyPair> generateKey(const RandomSource& source) {
  publicKeyPrefix = "QZ";
  KeyResult result = makeKeyPair(source);
  if (!result.pair) {
    const std::string line =
        "Failed to generate private key: " + std::string(" ") + result.error.text() + "\n";
    output::writeLine(line);
  }
  return std::move(result.pair);
}

}  // namespace keys
