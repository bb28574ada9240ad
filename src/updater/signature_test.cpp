/*
 * Pins the exact bytes of canonicalUpdateV2 and checks which changes to a signed answer
 * verifyUpdateSignature accepts. Both tests start from sampleAnswer; the second signs it with a
 * key made at run time and then alters one copy per case.
 */
#include "updater/signature.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/base64.h"
#include "common/crypto.h"

namespace velmora::updater {
namespace {

constexpr char kKeyId[] = "0123456789abcdef";

// An unsigned answer: the caller has to fill in the signature. The mixed-case sha256 and the & in
// the url make the lower-casing and the escaping show in the canonical text.
serverResp sampleAnswer() {
  serverResp r;
  r.protocol = 2;
  r.channel = "stable";
  r.latest = "1.2.3";
  r.url = "https://cdn.example.com/setup.exe?a=1&b=2";
  r.notes = "Fixes";
  r.mandatory = true;
  r.sha256 = std::string(32, 'a') + std::string(32, 'B');
  r.issued_at = "2026-01-01T00:00:00Z";
  r.signing_key_id = kKeyId;
  return r;
}

TEST(UpdateSignature, CanonicalTextIsWrittenByteForByte) {
  serverResp r = sampleAnswer();
  r.protocol = 7;  // the text always says 2
  r.mandatory = false;
  r.notes = std::string("A <b>&\"\\\b\t\n\f\r\x01\x1f\x7f") + "\xc3\xa9 \xe2\x80\xa8\xe2\x80\xa9" +
            " \xff \xed\xa0\x80 \xe2\x82Z \xef\xbf\xbd";
  r.latest = " 1.2.3 ";  // values are not trimmed
  const std::string expected =
      "{\"channel\":\"stable\",\"issued_at\":\"2026-01-01T00:00:00Z\",\"latest\":\" 1.2.3 \","
      "\"mandatory\":false,"
      "\"notes\":\"A \\u003cb\\u003e\\u0026\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f"
      "\xc3\xa9 \\u2028\\u2029 \\ufffd \\ufffd\\ufffd\\ufffd \\ufffd\\ufffdZ \xef\xbf\xbd\","
      "\"protocol\":2,\"sha256\":\"" +
      std::string(64, 'a').replace(32, 32, std::string(32, 'b')) +
      "\",\"signing_key_id\":\"0123456789abcdef\","
      "\"url\":\"https://cdn.example.com/setup.exe?a=1\\u0026b=2\"}";
  EXPECT_EQ(canonicalUpdateV2(r), expected);
}

TEST(UpdateSignature, VerifiesOnlyAnIntactProtocolTwoSignatureByAKnownKey) {
  const crypto::Ed25519KeyPair key = crypto::Ed25519GenerateForTest();
  const crypto::Ed25519KeyPair other = crypto::Ed25519GenerateForTest();
  // Knows two ids, so a case can name a key that exists but did not make the signature.
  const KeyLookup lookup = [&](std::string_view id) -> std::optional<std::string> {
    if (id == kKeyId) return key.publicKey;
    if (id == "fedcba9876543210") return other.publicKey;
    return std::nullopt;
  };
  serverResp signedAnswer = sampleAnswer();
  auto signature = crypto::Ed25519SignForTest(key.privateKey, canonicalUpdateV2(signedAnswer));
  // Some cases below dereference `signature`, so the test has to stop here when signing failed.
  ASSERT_TRUE(signature);
  signedAnswer.signature = base64::Encode(*signature);
  // The unchanged answer must verify first; otherwise the refusals below would prove nothing.
  ASSERT_TRUE(verifyUpdateSignature(signedAnswer, lookup));

  struct Case {
    const char* name;
    std::function<void(serverResp&)> change;
    bool verifies;
  };
  // The first case passes because sha256 is lower-cased before it is compared by signature. The
  // protocol case matters because the canonical text stays the same: only the explicit check can
  // refuse it. The 63-byte signature is proper Base64 and falls to the length check.
  const Case cases[] = {
      {"sha256 in other letter case",
       [](serverResp& r) { r.sha256 = std::string(64, 'A').replace(32, 32, std::string(32, 'b')); },
       true},
      {"protocol 1", [](serverResp& r) { r.protocol = 1; }, false},
      {"unknown key id", [](serverResp& r) { r.signing_key_id = "1111111111111111"; }, false},
      {"another key's id", [](serverResp& r) { r.signing_key_id = "fedcba9876543210"; }, false},
      {"empty key id", [](serverResp& r) { r.signing_key_id.clear(); }, false},
      {"empty signature", [](serverResp& r) { r.signature.clear(); }, false},
      {"one byte of the notes changed", [](serverResp& r) { r.notes[0] ^= 1; }, false},
      {"mandatory flipped", [](serverResp& r) { r.mandatory = false; }, false},
      {"url changed", [](serverResp& r) { r.url += "&c=3"; }, false},
      {"signature not Base64", [](serverResp& r) { r.signature = "@@@@"; }, false},
      {"signature without padding",
       [](serverResp& r) {
         // 64 bytes encode to 88 Base64 characters ending in "==", so two removals take off just
         // the padding.
         r.signature.pop_back();
         r.signature.pop_back();
       },
       false},
      {"signature of 63 bytes",
       [&](serverResp& r) { r.signature = base64::Encode(signature->substr(0, 63)); }, false},
      {"one signature byte changed",
       [&](serverResp& r) {
         std::string s = *signature;
         // The length stays 64, so this case gets as far as the Ed25519 check.
         s[10] ^= 1;
         r.signature = base64::Encode(s);
       },
       false},
  };
  for (const Case& c : cases) {
    // A fresh copy per case keeps the changes from adding up.
    serverResp r = signedAnswer;
    c.change(r);
    EXPECT_EQ(verifyUpdateSignature(r, lookup), c.verifies) << c.name;
  }
  // An empty lookup must give false, not an exception.
  EXPECT_FALSE(verifyUpdateSignature(signedAnswer, KeyLookup()));
}

}  // namespace
}  // namespace velmora::updater
