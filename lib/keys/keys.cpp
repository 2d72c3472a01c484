#include "keys/keys.h"

#include <nettle/ripemd160.h>
#include <nettle/sha2.h>
#include <secp256k1.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "base58/base58.h"
#include "output/output.h"

namespace keys {

std::string publicKeyPrefix;

namespace {

constexpr std::uint8_t privateVersion = 0x80;
constexpr std::size_t scalarSize = 32;
constexpr std::size_t pointSize = 33;
constexpr std::size_t checksumSize = 4;
constexpr std::size_t payloadSize = 37;

// Every buffer of one derivation, in the secret pool: wiped when released.
struct Workspace {
  // 0x80 || d || checksum; d is drawn straight into its place.
  std::array<std::uint8_t, payloadSize> privatePayload;
  // P || checksum
  std::array<std::uint8_t, payloadSize> publicPayload;
  secp256k1_pubkey point;
  sha256_ctx sha256;
  ripemd160_ctx ripemd160;
  std::array<std::uint8_t, SHA256_DIGEST_SIZE> hash;
};

// Fills `out` completely; or fails with the source's error as the cause.
// Partial reads are kept in `out` only until the caller wipes it.
std::expected<void, KeyError> draw(const RandomSource& source, std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t got = source(out.data() + filled, out.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(KeyError{std::error_code(errno, std::generic_category()), {}});
    }
    filled += static_cast<std::size_t>(got);
  }
  return {};
}

std::unexpected<KeyError> failed(std::string failure) {
  return std::unexpected(KeyError{{}, std::move(failure)});
}

// One curve context for the process. Creating a context costs about as much
// as a key, so it is made once; it is blinded once against side channels.
// If the blinding draw fails the context still computes correct keys, so it
// is used unblinded and nothing is reported; the library refusing a seed is
// a failure. The context, or what failed.
const std::expected<secp256k1_context*, std::string>& curve() {
  static const std::expected<secp256k1_context*, std::string> made =
      []() -> std::expected<secp256k1_context*, std::string> {
    secp256k1_context* const context = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    if (!context) return std::unexpected("the curve library could not create its context");
    std::array<std::uint8_t, 32> seed;
    const bool refused = draw(osRandom, seed) && !secp256k1_context_randomize(context, seed.data());
    secret::wipe(seed.data(), seed.size());
    if (refused) {
      secp256k1_context_destroy(context);
      return std::unexpected("the curve library refused to blind its context");
    }
    return context;
  }();
  return made;
}

void doubleSha256(Workspace& work, std::span<const std::uint8_t> in) {
  sha256_init(&work.sha256);
  sha256_update(&work.sha256, in.size(), in.data());
  sha256_digest(&work.sha256, work.hash.size(), work.hash.data());
  sha256_init(&work.sha256);
  sha256_update(&work.sha256, work.hash.size(), work.hash.data());
  sha256_digest(&work.sha256, work.hash.size(), work.hash.data());
}

void ripemd160(Workspace& work, std::span<const std::uint8_t> in) {
  ripemd160_init(&work.ripemd160);
  ripemd160_update(&work.ripemd160, in.size(), in.data());
  ripemd160_digest(&work.ripemd160, RIPEMD160_DIGEST_SIZE, work.hash.data());
}

std::expected<KeyPair, KeyError> derive(const RandomSource& source) {
  const auto& lib = curve();
  if (!lib) return failed(lib.error());
  secp256k1_context* const context = *lib;
  const auto work = secret::make<Workspace>();
  if (!work) return failed("no memory left for key material");

  // Zero and values not below the group order are no private keys: draw
  // again (chance below 2^-127). A valid scalar the library then refuses
  // means the library is broken.
  const std::span<std::uint8_t> scalar(work->privatePayload.data() + 1, scalarSize);
  do {
    if (auto drawn = draw(source, scalar); !drawn) return std::unexpected(std::move(drawn.error()));
  } while (!secp256k1_ec_seckey_verify(context, scalar.data()));
  if (!secp256k1_ec_pubkey_create(context, &work->point, scalar.data())) {
    return failed("the curve library could not compute the public key");
  }
  std::size_t pointLength = pointSize;
  if (!secp256k1_ec_pubkey_serialize(context, work->publicPayload.data(), &pointLength,
                                     &work->point, SECP256K1_EC_COMPRESSED) ||
      pointLength != pointSize) {
    return failed("the curve library could not serialise the public key");
  }
  ripemd160(*work, std::span(work->publicPayload).first(pointSize));
  std::copy_n(work->hash.begin(), checksumSize, work->publicPayload.begin() + pointSize);

  work->privatePayload[0] = privateVersion;
  doubleSha256(*work, std::span(work->privatePayload).first(1 + scalarSize));
  std::copy_n(work->hash.begin(), checksumSize, work->privatePayload.begin() + 1 + scalarSize);

  KeyPair pair;
  pair.privateKey = base58::encode(work->privatePayload);
  const secret::String encoded = base58::encode(work->publicPayload);
  pair.publicKey.reserve(publicKeyPrefix.size() + encoded.size());
  pair.publicKey.append(publicKeyPrefix).append(encoded);
  return pair;
}

}  // namespace

// Python's plain affine arithmetic and hashlib (tests/keyvectors.py).
const std::array<KnownAnswer, 2> publishedAnswers{{
    {"the scalar 1",
     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
     "5HpHagT65TZzG1PH3CSu63k8DbpvD8s5ip4nEB3kEsreAnchuDf",
     "QZ5p78kHbL33Rn3JWkTWRE2B9uz6gy4r1KbfAKLNQGE3ovMBS5bu"},
    {"the published example scalar",
     {0x0c, 0x28, 0xfc, 0xa3, 0x86, 0xc7, 0xa2, 0x27, 0x60, 0x0b, 0x2f, 0xe5, 0x0b, 0x7c, 0xae, 0x11,
      0xec, 0x86, 0xd3, 0xbf, 0x1f, 0xbe, 0x47, 0x1b, 0xe8, 0x98, 0x27, 0xe1, 0x9d, 0x72, 0xaa, 0x1d},
     "5HueCGU8rMjxEXxiPuD5BDku4MkFqeZyd4dZ1jvhTVqvbTLvyTJ",
     "QZ6UUbAGbTLLWfY2gAc8XmjGBz2c7WT4fYB5r1L1aHDwAY88ujex"},
}};

std::string KeyError::text() const {
  if (!failure.empty()) return failure;
  return "error feeding crypto-rand numbers to seed ephemeral private key: " + cause.message();
}

std::expected<KeyPair, KeyError> makeKeyPair(const RandomSource& source) {
  try {
    return derive(source);
  } catch (const std::bad_alloc&) {
    return failed("no memory left for key material");
  }
}

// The answers' public texts carry "QZ"; a text made now carries whatever
// publicKeyPrefix holds, so only what follows the prefix is compared.
constexpr std::string_view answerPrefix = "QZ";

const std::expected<void, std::string>& SelfTest::verdict() {
  if (ran_) return verdict_;
  ran_ = true;
  for (const KnownAnswer& answer : answers_) {
    const RandomSource fixed = [&answer](std::uint8_t* buffer, std::size_t length) {
      const std::size_t n = std::min(length, answer.scalar.size());
      std::copy_n(answer.scalar.begin(), n, buffer);
      return static_cast<ssize_t>(n);
    };
    const auto pair = makeKeyPair(fixed);
    if (!pair) {
      verdict_ = std::unexpected("self-test failed: " + pair.error().text());
    } else if (pair->privateKey != answer.privateText) {
      verdict_ = std::unexpected("self-test failed: wrong private key text for " +
                                 std::string(answer.name));
    } else if (std::string_view(pair->publicKey).substr(publicKeyPrefix.size()) !=
               std::string_view(answer.publicText).substr(answerPrefix.size())) {
      verdict_ = std::unexpected("self-test failed: wrong public key text for " +
                                 std::string(answer.name));
    }
    if (!verdict_) break;
  }
  return verdict_;
}

SelfTest& processSelfTest() {
  static SelfTest selfTest(publishedAnswers);
  return selfTest;
}

std::expected<KeyPair, KeyError> generateKey(const RandomSource& source, SelfTest& selfTest) {
  publicKeyPrefix = "QZ";
  const auto& verdict = selfTest.verdict();
  auto pair = verdict ? makeKeyPair(source) : failed(verdict.error());
  if (!pair) {
    const std::string line =
        "Failed to generate private key: " + std::string(" ") + pair.error().text() + "\n";
    output::writeLine(line);
  }
  return pair;
}

}  // namespace keys
