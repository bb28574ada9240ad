#include "common/crypto.h"

#include "common/crypto_test_util.h"
#include "testing/status_matchers.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::crypto {
namespace {

using ::velmora::testing::IsOkAndHolds;
using testvectors::FromHex;

TEST(CryptoSha256, KnownVectors) {
  for (const auto& c : testvectors::kSha256) {
    EXPECT_EQ(Sha256Hex(c.data), c.hex);
    EXPECT_EQ(Sha256(c.data), FromHex(c.hex));
  }
  EXPECT_EQ(HexEncode(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
}

TEST(CryptoSha256, StreamMatchesOneShotAndStartsAfresh) {
  Sha256Stream stream;
  const std::string& million = testvectors::kSha256[3].data;
  // Uneven pieces, so that no piece lines up with the 64-byte blocks.
  for (size_t at = 0; at < million.size(); at += 999) stream.Update(million.substr(at, 999));
  EXPECT_EQ(stream.FinishHex(), testvectors::kSha256[3].hex);
  stream.Update("abc");
  EXPECT_EQ(stream.FinishHex(), testvectors::kSha256[1].hex);
  EXPECT_EQ(stream.FinishHex(), testvectors::kSha256[0].hex);
}

TEST(CryptoRandom, GivesFreshBytesOfTheAskedLength) {
  auto a = RandomBytes(32), b = RandomBytes(32), none = RandomBytes(0);
  ASSERT_TRUE(a && b && none);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(none->empty());
}

class CryptoAesGcm : public ::testing::Test {
 protected:
  const std::string key_ = *RandomBytes(32);
};

TEST_F(CryptoAesGcm, RoundTripWithFreshNonce) {
  for (const std::string& plain : {std::string(), std::string("пароль"), std::string(5000, 'x')}) {
    auto sealed = AesGcmSeal(key_, plain);
    ASSERT_OK(sealed);
    EXPECT_EQ(sealed->size(), 12 + plain.size() + 16);
    auto again = AesGcmSeal(key_, plain);
    ASSERT_TRUE(again);
    EXPECT_NE(sealed->substr(0, 12), again->substr(0, 12));
    auto opened = AesGcmOpen(key_, *sealed);
    EXPECT_THAT(opened, IsOkAndHolds(plain));
  }
}

TEST_F(CryptoAesGcm, OpensKnownLayoutNonceCipherTag) {
  for (const auto& c : testvectors::kAesGcm) {
    const std::string key = FromHex(c.keyHex);
    std::string sealed = FromHex(c.sealedHex);
    EXPECT_THAT(AesGcmOpen(key, sealed), IsOkAndHolds(FromHex(c.plainHex))) << c.name;
    sealed.back() ^= 0x80;
    EXPECT_FALSE(AesGcmOpen(key, sealed)) << c.name;
  }
}

TEST_F(CryptoAesGcm, RefusesTamperingWrongKeysAndShortBuffers) {
  const std::string sealed = *AesGcmSeal(key_, "secret value");
  // Every single flipped bit (nonce, ciphertext or tag) must be caught.
  for (size_t i = 0; i < sealed.size(); ++i) {
    std::string bad = sealed;
    bad[i] ^= 0x01;
    EXPECT_FALSE(AesGcmOpen(key_, bad)) << "byte " << i;
  }
  EXPECT_FALSE(AesGcmOpen(key_, sealed.substr(0, sealed.size() - 1)));
  EXPECT_FALSE(AesGcmOpen(key_, sealed + "x"));
  EXPECT_FALSE(AesGcmOpen(key_, sealed.substr(0, 27)));
  EXPECT_FALSE(AesGcmOpen(key_, ""));
  EXPECT_FALSE(AesGcmOpen(*RandomBytes(32), sealed));
  EXPECT_FALSE(AesGcmOpen(key_.substr(0, 16), sealed));
  EXPECT_FALSE(AesGcmSeal(key_.substr(0, 31), "x"));
  EXPECT_FALSE(AesGcmSeal(key_ + "x", "x"));
}

TEST(CryptoEd25519, KnownVectorsVerifyAndAFlippedBitDoesNot) {
  for (const auto& c : testvectors::kEd25519) {
    const std::string pub = FromHex(c.publicHex), message = FromHex(c.messageHex);
    const std::string sig = FromHex(c.signatureHex);
    EXPECT_TRUE(Ed25519Verify(pub, message, sig)) << c.name;
    EXPECT_EQ(Ed25519SignForTest(FromHex(c.privateHex), message), sig) << c.name;
    // The first bit of R, of S and of the key.
    for (size_t byte : {size_t{0}, size_t{32}}) {
      std::string bad = sig;
      bad[byte] ^= 0x01;
      EXPECT_FALSE(Ed25519Verify(pub, message, bad)) << c.name << " byte " << byte;
    }
    std::string badKey = pub;
    badKey[0] ^= 0x01;
    EXPECT_FALSE(Ed25519Verify(badKey, message, sig)) << c.name;
  }
}

TEST(CryptoEd25519, SignVerifyAndTamper) {
  const Ed25519KeyPair keys = Ed25519GenerateForTest();
  ASSERT_EQ(keys.publicKey.size(), 32u);
  ASSERT_EQ(keys.privateKey.size(), 32u);
  const std::string message = "velmora-setup.exe 0.3.1";
  auto sig = Ed25519SignForTest(keys.privateKey, message);
  ASSERT_OK(sig);
  ASSERT_EQ(sig->size(), 64u);
  EXPECT_TRUE(Ed25519Verify(keys.publicKey, message, *sig));

  std::string badSig = *sig;
  badSig[10] ^= 0x40;
  std::string badMessage = message;
  badMessage.back() = '2';
  const Ed25519KeyPair other = Ed25519GenerateForTest();
  EXPECT_FALSE(Ed25519Verify(keys.publicKey, message, badSig));
  EXPECT_FALSE(Ed25519Verify(keys.publicKey, badMessage, *sig));
  EXPECT_FALSE(Ed25519Verify(other.publicKey, message, *sig));
  EXPECT_FALSE(Ed25519Verify(keys.publicKey, message, sig->substr(0, 63)));
  EXPECT_FALSE(Ed25519Verify(keys.publicKey, message, *sig + "x"));
  EXPECT_FALSE(Ed25519Verify(keys.publicKey.substr(0, 31), message, *sig));
  EXPECT_FALSE(Ed25519Verify(std::string(32, '\0'), message, *sig));
  // The neutral point (y = 1), whose every signature of a zero S would check.
  EXPECT_FALSE(Ed25519Verify(std::string("\x01", 1) + std::string(31, '\0'), message, *sig));
  EXPECT_FALSE(Ed25519Verify(keys.publicKey, message, std::string(64, '\0')));
  EXPECT_FALSE(Ed25519SignForTest("short", message));
}

TEST(CryptoSecureZero, WipesBuffersAndStrings) {
  char buffer[8] = {'s', 'e', 'c', 'r', 'e', 't', '!', '!'};
  SecureZero(buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(8, '\0'));
  SecureZero(nullptr, 0);

  std::string secret(64, 'k');
  secret.resize(4);  // the longer contents stay in the spare capacity
  SecureZero(secret);
  EXPECT_TRUE(secret.empty());
  EXPECT_EQ(std::string(secret.data(), 64), std::string(64, '\0'));
}

}  // namespace
}  // namespace velmora::crypto
