#include "common/crypto.h"
#include "testing/status_matchers.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::crypto {
namespace {

using ::velmora::testing::IsOkAndHolds;

std::string fromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

TEST(CryptoSha256, KnownVectors) {
  const struct {
    std::string data, hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sha256Hex(c.data), c.hex);
    EXPECT_EQ(Sha256(c.data), fromHex(c.hex));
  }
  EXPECT_EQ(HexEncode(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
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
  // 256-bit zero key, zero nonce, one zero block.
  const std::string sealed = fromHex(
      "000000000000000000000000"
      "cea7403d4d606b6e074ec5d3baf39d18"
      "d0d1c8a799996bf0265b98b5d48ab919");
  auto opened = AesGcmOpen(std::string(32, '\0'), sealed);
  EXPECT_THAT(opened, IsOkAndHolds(std::string(16, '\0')));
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

TEST(CryptoEd25519, KnownVectorVerifies) {
  const std::string pub =
      fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const std::string priv =
      fromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const std::string sig = fromHex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
      "b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(Ed25519Verify(pub, "", sig));
  EXPECT_EQ(Ed25519SignForTest(priv, ""), sig);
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
