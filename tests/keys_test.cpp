#include "keys/keys.h"

#include <gtest/gtest.h>
#include <nettle/ripemd160.h>
#include <nettle/sha2.h>
#include <secp256k1.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include "output/output.h"
#include "support/base58_decode.h"
#include "support/random_sources.h"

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
    {"the widely published example private key text",
     "0c28fca386c7a227600b2fe50b7cae11ec86d3bf1fbe471be89827e19d72aa1d",
     "5HueCGU8rMjxEXxiPuD5BDku4MkFqeZyd4dZ1jvhTVqvbTLvyTJ",
     "QZ6UUbAGbTLLWfY2gAc8XmjGBz2c7WT4fYB5r1L1aHDwAY88ujex"},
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
  Bytes one(32);
  test_support::scalarOne(one.data(), one.size());
  ScriptedSource script;
  script.steps.push_back({Bytes(32, 0x00)});
  script.steps.push_back({Bytes(n.begin(), n.end())});
  script.steps.push_back({Bytes(32, 0xff)});
  script.steps.push_back({one});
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
    ASSERT_FALSE(pair);
    EXPECT_EQ(pair.error().cause, std::errc::io_error) << "the caller gets the cause too";
    EXPECT_EQ(out,
              "Failed to generate private key:  error feeding crypto-rand numbers to seed "
              "ephemeral private key: " +
                  std::string(std::strerror(EIO)) + "\n");
  }
}

TEST(GenerateKey, FailureKeepsTheSourceErrorAsCause) {
  ScriptedSource script{{{{}, ENOSYS}}};
  const auto pair = keys::makeKeyPair(sourceOf(script));
  ASSERT_FALSE(pair);
  EXPECT_EQ(pair.error().cause, std::errc::function_not_supported);
}

TEST(GenerateKey, StalePrefixIsOverwritten) {
  keys::publicKeyPrefix = "EOS";
  const auto pair = keys::generateKey(fixed(scalarFromHex(vectors[0].scalar)));
  ASSERT_TRUE(pair);
  EXPECT_EQ(keys::publicKeyPrefix, "QZ");
  EXPECT_EQ(pair->publicKey, vectors[0].publicText);
}

// The self-test's built-in answers are rows of the table above.
TEST(SelfTest, PublishedAnswersAreRowsOfTheTable) {
  const Vector* rows[] = {&vectors[0], &vectors[4]};
  ASSERT_EQ(keys::publishedAnswers.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i]->name);
    const keys::KnownAnswer& answer = keys::publishedAnswers[i];
    EXPECT_EQ(answer.scalar, scalarFromHex(rows[i]->scalar));
    EXPECT_STREQ(answer.privateText, rows[i]->privateText);
    EXPECT_STREQ(answer.publicText, rows[i]->publicText);
  }
}

// A derivation that gives a wrong text (here: an answer that is wrong, as if
// the library were) stops every key: the failure line, no pair, and the
// random source is never asked.
TEST(SelfTest, WrongTextFailsEveryKeyWithTheLine) {
  const keys::KnownAnswer& one = keys::publishedAnswers[0];
  struct Case {
    const char* name;
    keys::KnownAnswer wrong;
    const char* line;
  };
  const Case cases[] = {
      {"private text",
       {"a tampered row", one.scalar, "5HpHagT65TZzG1PH3CSu63k8DbpvD8s5ip4nEB3kEsreAnchuDg",
        one.publicText},
       "Failed to generate private key:  self-test failed: wrong private key text for a tampered "
       "row\n"},
      {"public text",
       {"a tampered row", one.scalar, one.privateText,
        "QZ5p78kHbL33Rn3JWkTWRE2B9uz6gy4r1KbfAKLNQGE3ovMBS5bv"},
       "Failed to generate private key:  self-test failed: wrong public key text for a tampered "
       "row\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const keys::KnownAnswer answers[] = {one, c.wrong};
    keys::SelfTest selfTest(answers);
    for (int attempt = 0; attempt < 2; ++attempt) {
      ScriptedSource script{{{Bytes(32, 0x42)}}};
      testing::internal::CaptureStdout();
      const auto pair = keys::generateKey(sourceOf(script), selfTest);
      ASSERT_TRUE(output::drain(std::chrono::seconds(10)));
      EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line) << "attempt " << attempt;
      ASSERT_FALSE(pair);
      EXPECT_EQ("Failed to generate private key:  " + pair.error().text() + "\n", c.line)
          << "the caller gets the reason of the line";
      EXPECT_EQ(script.calls, 0);
    }
  }
}

// The answers are derived once; later keys cost nothing extra.
TEST(SelfTest, VerdictIsKeptAfterTheFirstRun) {
  std::array<keys::KnownAnswer, 2> answers = keys::publishedAnswers;
  keys::SelfTest selfTest(answers);
  EXPECT_TRUE(selfTest.verdict()) << selfTest.verdict().error();
  answers[1].publicText = "QZ";
  EXPECT_TRUE(selfTest.verdict()) << "derived again: " << selfTest.verdict().error();
  testing::internal::CaptureStdout();
  const auto pair = keys::generateKey(fixed(scalarFromHex(vectors[2].scalar)), selfTest);
  ASSERT_TRUE(output::drain(std::chrono::seconds(10)));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->privateKey, vectors[2].privateText);
}

// The payloads rebuilt on their own: libsecp256k1 directly and Nettle's
// digests, composed here without the product's code.
Bytes expectedPublicPayload(const Bytes& scalar) {
  static secp256k1_context* const ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  secp256k1_pubkey point;
  EXPECT_TRUE(secp256k1_ec_pubkey_create(ctx, &point, scalar.data()));
  Bytes payload(33);
  std::size_t length = payload.size();
  secp256k1_ec_pubkey_serialize(ctx, payload.data(), &length, &point, SECP256K1_EC_COMPRESSED);
  std::uint8_t digest[RIPEMD160_DIGEST_SIZE];
  ripemd160_ctx ripemd;
  ripemd160_init(&ripemd);
  ripemd160_update(&ripemd, 33, payload.data());
  ripemd160_digest(&ripemd, sizeof digest, digest);
  payload.insert(payload.end(), digest, digest + 4);
  return payload;
}

Bytes sha256(const Bytes& in) {
  Bytes out(SHA256_DIGEST_SIZE);
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, in.size(), in.data());
  sha256_digest(&ctx, out.size(), out.data());
  return out;
}

Bytes doubleSha256(const Bytes& in) { return sha256(sha256(in)); }

TEST(GenerateKey, RandomPairsHaveThePayloadsAndBelongTogether) {
  std::vector<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    const auto pair = keys::generateKey();
    ASSERT_TRUE(pair);
    const secret::String& priv = pair->privateKey;
    const secret::String& pub = pair->publicKey;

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

    seen.emplace_back(priv);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "a pair repeated";
}

}  // namespace
