// Fuzz harness: the update answer and the version order.
//
// The input is read whole as an answer, and line by line as version texts,
// issue times and addresses.
//
// Properties of an answer that decodes: its signed text is a JSON object of
// the nine signed members in their fixed order, each holding the received
// value (sha256 in lower case); signed by a known key it verifies exactly when
// its protocol is 2, and a change to any signed value breaks the signature.
// Versions: among texts that parse, "newer" is a strict weak order (never
// newer than itself, never both ways, transitive, and "neither is newer" is
// transitive too); a text that does not parse is never newer nor older. (Over
// all texts it is no order at all, by design: an unparsed text ties with every
// other.) An issue time that parses has its nanoseconds below one second; an
// update address or a server base that is accepted is accepted again unchanged
// in its written-out form.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base64.h"
#include "common/crypto.h"
#include "common/json.h"
#include "common/text.h"
#include "testing/fuzz_check.h"
#include "updater/rfc3339.h"
#include "updater/signature.h"
#include "updater/update_url.h"
#include "updater/version.h"

namespace {

using namespace velmora;
using updater::serverResp;

constexpr std::string_view kKeyId = "0123456789abcdef";

const crypto::Ed25519KeyPair& testKey() {
  static const crypto::Ed25519KeyPair key = crypto::Ed25519GenerateForTest();
  return key;
}

bool verifies(const serverResp& r) {
  return updater::verifyUpdateSignature(r, [](std::string_view id) -> std::optional<std::string> {
    if (id == kKeyId) return testKey().publicKey;
    return std::nullopt;
  });
}

serverResp signedBy(serverResp r) {
  r.signing_key_id = std::string(kKeyId);
  auto signature = crypto::Ed25519SignForTest(testKey().privateKey, updater::canonicalUpdateV2(r));
  VELMORA_FUZZ_CHECK(signature.has_value());
  r.signature = base64::Encode(*signature);
  return r;
}

void checkAnswer(std::string_view input) {
  serverResp answer;
  if (!json::Decode(input, answer, json::DecodeOptions{.disallowUnknownFields = true})) return;

  const std::string canonical = updater::canonicalUpdateV2(answer);
  json::OrderedValue members;
  VELMORA_FUZZ_CHECK(json::Decode(canonical, members).has_value() && members.is_object(),
                     canonical);
  const std::vector<std::string> order = {"channel", "issued_at",      "latest", "mandatory", "notes",
                                          "protocol", "sha256", "signing_key_id", "url"};
  std::vector<std::string> keys;
  for (const auto& [key, value] : members.items()) keys.push_back(key);
  VELMORA_FUZZ_CHECK(keys == order, canonical);
  VELMORA_FUZZ_CHECK(members["channel"] == answer.channel, canonical);
  VELMORA_FUZZ_CHECK(members["issued_at"] == answer.issued_at, canonical);
  VELMORA_FUZZ_CHECK(members["latest"] == answer.latest, canonical);
  VELMORA_FUZZ_CHECK(members["mandatory"] == answer.mandatory, canonical);
  VELMORA_FUZZ_CHECK(members["notes"] == answer.notes, canonical);
  VELMORA_FUZZ_CHECK(members["protocol"] == 2, canonical);
  VELMORA_FUZZ_CHECK(members["sha256"] == text::ToLower(answer.sha256), canonical);
  VELMORA_FUZZ_CHECK(members["signing_key_id"] == answer.signing_key_id, canonical);
  VELMORA_FUZZ_CHECK(members["url"] == answer.url, canonical);

  const serverResp good = signedBy(answer);
  VELMORA_FUZZ_CHECK(verifies(good) == (answer.protocol == updater::kUpdateProtocol), canonical);
  if (answer.protocol != updater::kUpdateProtocol) return;
  std::vector<serverResp> changed(7, good);
  changed[0].channel += "x";
  changed[1].issued_at += "x";
  changed[2].latest += "x";
  changed[3].mandatory = !changed[3].mandatory;
  changed[4].notes += "x";
  changed[5].sha256 += "0";
  changed[6].url += "x";
  for (const serverResp& c : changed) VELMORA_FUZZ_CHECK(!verifies(c), canonical);
}

void checkVersions(const std::vector<std::string>& lines) {
  using updater::versionNewer;
  std::vector<std::string> parsed;
  for (const std::string& line : lines) {
    if (updater::parseVersionStrict(line)) {
      parsed.push_back(line);
    } else {
      for (const std::string& other : lines) {
        VELMORA_FUZZ_CHECK(!versionNewer(line, other) && !versionNewer(other, line), line);
      }
    }
  }
  const auto tie = [&](const std::string& a, const std::string& b) {
    return !versionNewer(a, b) && !versionNewer(b, a);
  };
  for (const std::string& a : parsed) {
    VELMORA_FUZZ_CHECK(!versionNewer(a, a), a);
    for (const std::string& b : parsed) {
      VELMORA_FUZZ_CHECK(!(versionNewer(a, b) && versionNewer(b, a)), a + " / " + b);
      for (const std::string& c : parsed) {
        if (versionNewer(a, b) && versionNewer(b, c)) {
          VELMORA_FUZZ_CHECK(versionNewer(a, c), a + " / " + b + " / " + c);
        }
        if (tie(a, b) && tie(b, c)) VELMORA_FUZZ_CHECK(tie(a, c), a + " / " + b + " / " + c);
      }
    }
  }
}

void checkLine(const std::string& line) {
  if (auto issued = updater::parseRFC3339(line)) {
    VELMORA_FUZZ_CHECK(issued->nanos >= 0 && issued->nanos < 1000000000, line);
  }
  if (auto url = updater::validateUpdateResourceURL(line)) {
    VELMORA_FUZZ_CHECK(url->scheme == "https" && !url->Hostname().empty(), line);
    VELMORA_FUZZ_CHECK(!url->hasUser && !url->hasFragment, line);
    const std::string written = url->String();
    auto again = updater::validateUpdateResourceURL(written);
    VELMORA_FUZZ_CHECK(again && again->String() == written, line + " -> " + written);
  }
  if (auto base = updater::normalizeHTTPSBase(line)) {
    VELMORA_FUZZ_CHECK(updater::normalizeHTTPSBase(*base) == base, line + " -> " + *base);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = velmora::testing::FuzzText(data, size);
  checkAnswer(input);
  std::vector<std::string> lines = text::Split(input, "\n");
  if (lines.size() > 12) lines.resize(12);  // the order check is cubic
  checkVersions(lines);
  for (const std::string& line : lines) checkLine(line);
  return 0;
}
