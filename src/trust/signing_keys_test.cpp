/*
 * Checks the key lookup against a table built in the test, then the table compiled into this build
 * against the values the build settings are expected to give. The second test takes one of two
 * paths, depending on whether a key id was provisioned.
 */
#include "trust/signing_keys.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include "common/base64.h"
#include "common/crypto.h"
#include "testing/status_matchers.h"

namespace velmora::trust {
namespace {

TEST(TrustKeys, LooksKeysUpByExactIdAndRefusesKeysThatAreNot32Bytes) {
  const std::string key = crypto::Ed25519GenerateForTest().publicKey;
  const std::string encoded = base64::Encode(key);
  // Valid Base64 of 31 bytes, so only the length check can refuse it; the third entry fails in
  // decoding instead.
  const std::string shortKey = base64::Encode(key.substr(0, 31));
  const std::array<SigningKey, 3> table = {
      SigningKey{"0123456789abcdef", encoded},
      SigningKey{"1111111111111111", shortKey},
      SigningKey{"2222222222222222", "not base64!"},
  };
  EXPECT_EQ(LookupKey(table, "0123456789abcdef"), key);
  // Covers wrong letter case, a prefix one character short, an empty id, the two unusable keys and
  // an id that is absent.
  for (const char* id : {"0123456789ABCDEF", "0123456789abcde", "", "1111111111111111",
                         "2222222222222222", "3333333333333333"}) {
    EXPECT_FALSE(LookupKey(table, id).has_value()) << id;
  }
}

// The key this build was given through its settings ("" for none).
constexpr std::string_view kExpectedId = VELMORA_EXPECTED_KEY_ID;
constexpr std::string_view kExpectedKey = VELMORA_EXPECTED_PUBLIC_KEY;

TEST(TrustKeys, BuiltInTableHoldsOnlyWellFormedProvisionedKeys) {
  EXPECT_FALSE(PublicKey("").has_value());
  if (kExpectedId.empty()) {
    // A build without a provisioned key trusts nothing.
    EXPECT_TRUE(BuiltInKeys().empty());
    return;
  }
  // One with a key holds exactly that entry, in its checked form.
  ASSERT_EQ(BuiltInKeys().size(), 1u);
  const SigningKey& entry = BuiltInKeys()[0];
  EXPECT_EQ(entry.id, kExpectedId);
  EXPECT_EQ(entry.publicKeyBase64, kExpectedKey);
  ASSERT_EQ(entry.id.size(), 16u);
  EXPECT_EQ(entry.id.find_first_not_of("0123456789abcdef"), std::string_view::npos);
  auto key = PublicKey(entry.id);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->size(), 32u);
  // Encoding the decoded bytes again must give the same text, which shows the setting is in
  // standard form.
  EXPECT_EQ(base64::Encode(*key), kExpectedKey);
  EXPECT_FALSE(PublicKey(std::string(entry.id.substr(0, 15))).has_value());
}

}  // namespace
}  // namespace velmora::trust
