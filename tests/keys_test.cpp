#include "keys.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <secp256k1.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include "base58_decode.h"
#include "output.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Scalar = std::array<std::uint8_t, 32>;

Scalar scalarFromHex(const char* hex) {
  Scalar s{};
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned value = 0;
    std::sscanf(hex + 2 * i, "%2x", &value);
    s[i] = static_cast<std::uint8_t>(value);
  }
  return s;
}

// A source that hands out scripted reads: bytes, or an errno.
struct ScriptedSource {
  struct Step {
    Bytes bytes;
    int error = 0;
  };
  std::deque<Step> steps;
  int calls = 0;

  ssize_t operator()(std::uint8_t* buffer, std::size_t length) {
    ++calls;
    if (steps.empty()) {
      errno = EIO;
      return -1;
    }
    Step& step = steps.front();
    if (step.error) {
      errno = step.error;
      steps.pop_front();
      return -1;
    }
    const std::size_t n = std::min(length, step.bytes.size());
    std::copy_n(step.bytes.begin(), n, buffer);
    step.bytes.erase(step.bytes.begin(), step.bytes.begin() + static_cast<long>(n));
    if (step.bytes.empty()) steps.pop_front();
    return static_cast<ssize_t>(n);
  }
};

keys::RandomSource sourceOf(ScriptedSource& script) {
  return [&script](std::uint8_t* b, std::size_t n) { return script(b, n); };
}

keys::RandomSource fixed(const Scalar& s) {
  return [s](std::uint8_t* b, std::size_t n) {
    std::copy_n(s.begin(), std::min(n, s.size()), b);
    return static_cast<ssize_t>(std::min(n, s.size()));
  };
}

// Expected texts from tests/keyvectors.py (plain affine curve arithmetic and
// Python's hashlib, independent of this code). Row 1's private text is also
// the widely published WIF of the scalar 1.
struct Vector {
  const char* name;
  const char* scalar;
  const char* privateText;
  const char* publicText;
};
constexpr Vector vectors[] = {
    {"scalar 1", "0000000000000000000000000000000000000000000000000000000000000001",
     "5HpHagT65TZzG1PH3CSu63k8DbpvD8s5ip4nEB3kEsreAnchuDf",
     "QZ5p78kHbL33Rn3JWkTWRE2B9uz6gy4r1KbfAKLNQGE3ovMBS5bu"},
    {"scalar n-1 (same x as 1, odd y)",
     "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140",
     "5Km2kuu7vtFDPpxywn4u3NLpbr5jKpTB3jsuDU2KYEqetqj84qw",
     "QZ7krJyjdBTieurtDf38RBLmvq6iQcmgt7EjGZV4JFt4CQyumk8G"},
    {"three leading zero bytes in the scalar",
     "0000000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d",
     "5HpHagTPSdRUAnLpLotJuef68TdLn2UX5JQQCFZLn9jeE57MmCt",
     "QZ6bR2aQN9dNHuZ3cqMF243G2QNHk6c3J5D6g1VakpLsG9jMuogp"},
    {"public x with a leading zero byte (d = 0x99)",
     "0000000000000000000000000000000000000000000000000000000000000099",
     "5HpHagT65TZzG1PH3CSu63k8DbpvD8s5ip4nEB3kEsreTsnN2UE",
     "QZ4tt56udjT569ncMzPachqrDMRVgsDYjzHGdbzkYF5KjKw35Tz3"},
};

TEST(GenerateKey, FixedScalarsGiveExactTexts) {
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    const auto pair = keys::generateKey(fixed(scalarFromHex(v.scalar)));
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->privateKey, v.privateText);
    EXPECT_EQ(pair->publicKey, v.publicText);
  }
}

// Zero and values not below the group order are no private keys: they are
// drawn again, and the next valid draw decides the pair.
TEST(GenerateKey, InvalidScalarsAreDrawnAgain) {
  const auto n = scalarFromHex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
  Bytes scalarOne(32, 0);
  scalarOne[31] = 1;
  ScriptedSource script;
  script.steps.push_back({Bytes(32, 0x00)});
  script.steps.push_back({Bytes(n.begin(), n.end())});
  script.steps.push_back({Bytes(32, 0xff)});
  script.steps.push_back({scalarOne});
  const auto pair = keys::generateKey(sourceOf(script));
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->privateKey, vectors[0].privateText);
  EXPECT_EQ(pair->publicKey, vectors[0].publicText);
  EXPECT_EQ(script.calls, 4);
}

// Short reads are read again and EINTR is retried: the 32 bytes are the
// concatenation of what the source gave.
TEST(GenerateKey, ShortReadsAndInterruptsAreReadAgain) {
  const auto d = scalarFromHex(vectors[2].scalar);
  ScriptedSource script;
  script.steps.push_back({Bytes(d.begin(), d.begin() + 5)});
  script.steps.push_back({{}, EINTR});
  script.steps.push_back({Bytes(d.begin() + 5, d.begin() + 31)});
  script.steps.push_back({Bytes(d.begin() + 31, d.end())});
  const auto pair = keys::generateKey(sourceOf(script));
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->privateKey, vectors[2].privateText);
  EXPECT_EQ(pair->publicKey, vectors[2].publicText);
}

TEST(GenerateKey, FailingSourceWritesExactlyTheFailureLine) {
  struct Case {
    const char* name;
    std::deque<ScriptedSource::Step> steps;
  };
  const Case cases[] = {
      {"fails at once", {{{}, EIO}}},
      {"fails after a short read", {{Bytes(20, 0x42)}, {{}, EIO}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSource script{c.steps};
    testing::internal::CaptureStdout();
    const auto pair = keys::generateKey(sourceOf(script));
    ASSERT_TRUE(output::drain(std::chrono::seconds(10)));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(pair);
    EXPECT_EQ(out,
              "Failed to generate private key:  error feeding crypto-rand numbers to seed "
              "ephemeral private key: " +
                  std::string(std::strerror(EIO)) + "\n");
  }
}

TEST(GenerateKey, FailureKeepsTheSourceErrorAsCause) {
  ScriptedSource script{{{{}, ENOSYS}}};
  const auto result = keys::makeKeyPair(sourceOf(script));
  EXPECT_FALSE(result.pair);
  EXPECT_EQ(result.error.cause, std::errc::function_not_supported);
}

TEST(GenerateKey, StalePrefixIsOverwritten) {
  keys::publicKeyPrefix = "EOS";
  const auto pair = keys::generateKey(fixed(scalarFromHex(vectors[0].scalar)));
  ASSERT_TRUE(pair);
  EXPECT_EQ(keys::publicKeyPrefix, "QZ");
  EXPECT_EQ(pair->publicKey, vectors[0].publicText);
}

// The payloads rebuilt independently: libsecp256k1 directly and EVP digests.
Bytes expectedPublicPayload(const Bytes& scalar) {
  static secp256k1_context* const ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  secp256k1_pubkey point;
  EXPECT_TRUE(secp256k1_ec_pubkey_create(ctx, &point, scalar.data()));
  Bytes payload(33);
  std::size_t length = payload.size();
  secp256k1_ec_pubkey_serialize(ctx, payload.data(), &length, &point, SECP256K1_EC_COMPRESSED);
  unsigned char digest[EVP_MAX_MD_SIZE];
  EVP_Digest(payload.data(), 33, digest, nullptr, EVP_ripemd160(), nullptr);
  payload.insert(payload.end(), digest, digest + 4);
  return payload;
}

Bytes doubleSha256(const Bytes& in) {
  unsigned char first[EVP_MAX_MD_SIZE], second[EVP_MAX_MD_SIZE];
  EVP_Digest(in.data(), in.size(), first, nullptr, EVP_sha256(), nullptr);
  EVP_Digest(first, 32, second, nullptr, EVP_sha256(), nullptr);
  return Bytes(second, second + 32);
}

TEST(GenerateKey, RandomPairsHaveThePayloadsAndBelongTogether) {
  std::vector<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    const auto pair = keys::generateKey();
    ASSERT_TRUE(pair);
    const std::string& priv = pair->privateKey;
    const std::string& pub = pair->publicKey;

    ASSERT_EQ(priv.size(), 51u) << priv;
    EXPECT_EQ(priv[0], '5');
    EXPECT_NE(std::string("HJK").find(priv[1]), std::string::npos) << priv;
    ASSERT_EQ(pub.size(), 52u) << pub;
    EXPECT_EQ(pub.substr(0, 2), "QZ");
    EXPECT_NE(std::string("45678").find(pub[2]), std::string::npos) << pub;

    const auto privatePayload = decodeBase58(priv);
    ASSERT_TRUE(privatePayload);
    ASSERT_EQ(privatePayload->size(), 37u);  // no compression flag
    EXPECT_EQ((*privatePayload)[0], 0x80);
    const Bytes head(privatePayload->begin(), privatePayload->begin() + 33);
    const Bytes check = doubleSha256(head);
    EXPECT_TRUE(std::equal(check.begin(), check.begin() + 4, privatePayload->begin() + 33));

    const Bytes scalar(head.begin() + 1, head.end());
    const auto publicPayload = decodeBase58(pub.substr(2));
    ASSERT_TRUE(publicPayload);
    EXPECT_EQ(*publicPayload, expectedPublicPayload(scalar));

    seen.push_back(priv);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "a pair repeated";
}

}  // namespace
