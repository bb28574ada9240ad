#include "trust/signing_keys.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "common/base64.h"
#include "common/crypto.h"
#include "testing/status_matchers.h"

namespace velmora::trust {
namespace {

TEST(TrustKeys, LooksKeysUpByExactIdAndRefusesKeysThatAreNot32Bytes) {
  const std::string key = crypto::Ed25519GenerateForTest().publicKey;
  const std::string encoded = base64::Encode(key);
  const std::string shortKey = base64::Encode(key.substr(0, 31));
  const std::array<SigningKey, 3> table = {
      SigningKey{"0123456789abcdef", encoded},
      SigningKey{"1111111111111111", shortKey},
      SigningKey{"2222222222222222", "not base64!"},
  };
  EXPECT_EQ(LookupKey(table, "0123456789abcdef"), key);
  for (const char* id : {"0123456789ABCDEF", "0123456789abcde", "", "1111111111111111",
                         "2222222222222222", "3333333333333333"}) {
    EXPECT_FALSE(LookupKey(table, id).has_value()) << id;
  }
}

TEST(TrustKeys, BuiltInTableHoldsOnlyWellFormedProvisionedKeys) {
  // A build without a provisioned key trusts nothing; one with a key holds
  // exactly that entry.
  ASSERT_LE(BuiltInKeys().size(), 1u);
  for (const SigningKey& entry : BuiltInKeys()) {
    ASSERT_EQ(entry.id.size(), 16u);
    EXPECT_EQ(entry.id.find_first_not_of("0123456789abcdef"), std::string_view::npos);
    auto key = PublicKey(entry.id);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->size(), 32u);
  }
  EXPECT_FALSE(PublicKey("").has_value());
}

}  // namespace
}  // namespace velmora::trust
