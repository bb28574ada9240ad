// Fuzz harness: the corporate settings checks.
//
// Properties: what a check gives as canonical passes the same check again
// unchanged: the whole record (the settings check and the elevated check),
// the IPv4 prefix, the address, the prefix text, the host name, and the VPN
// server host where it is a host name or an address. The corporate prefix
// rule and the subnet list hold a weaker form (see checkTexts). The input is
// read both
// as a corp.json record and, line by line, as the texts the helpers take.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/text.h"
#include "config/corp.h"
#include "config/corp_validation.h"
#include "corp/validation.h"
#include "testing/fuzz_check.h"

namespace {

using namespace velmora;

// `check` of its own non-empty answer gives that answer.
template <class Check>
void checkFixedPoint(std::string_view text, Check check) {
  const std::string once = check(text);
  if (once.empty()) return;
  VELMORA_FUZZ_CHECK(check(once) == once, once);
}

void checkRecord(std::string_view input) {
  config::Corp corp;
  if (!json::Decode(input, corp)) return;
  if (auto valid = config::ValidateCorpInput(corp)) {
    auto again = config::ValidateCorpInput(*valid);
    VELMORA_FUZZ_CHECK(again.has_value(), again.error().message());
    VELMORA_FUZZ_CHECK(*again == *valid);
  }
  if (auto valid = corp::validateCorpElevatedInput(corp)) {
    auto again = corp::validateCorpElevatedInput(*valid);
    VELMORA_FUZZ_CHECK(again.has_value(), again.error().message());
    VELMORA_FUZZ_CHECK(*again == *valid);
  }
}

void checkTexts(std::string_view input) {
  std::vector<std::string> lines = text::Split(input, "\n");
  for (const std::string& line : lines) {
    checkFixedPoint(line, [](std::string_view t) {
      auto prefix = config::canonicalIPv4Prefix(t);
      return prefix ? *prefix : std::string();
    });
    checkFixedPoint(line, corp::validIP);
    checkFixedPoint(line, corp::validCIDR);
    checkFixedPoint(line, corp::validDomain);
    // The corporate prefix rule judges the address as written, not its
    // network, by design ("127.1.2.3/1" is refused though its network starts
    // at 0.0.0.0), so the network it answers may fail the rule itself
    // ("10.0.0.1/4" gives "0.0.0.0/4", which is refused): it passes again
    // unchanged or not at all, never as another prefix.
    if (const std::string prefix = corp::validDiscoveryPrefix(line); !prefix.empty()) {
      const std::string again = corp::validDiscoveryPrefix(prefix);
      VELMORA_FUZZ_CHECK(again.empty() || again == prefix, prefix);
    }
    // The server host is a clean-up, not a check: for text that holds no
    // host ("https:/0") it may answer a leftover that cleans up further, so
    // only an answer that is a host name or an address must stay as it is.
    if (const std::string host = corp::normalizeVPNServerHost(line);
        !corp::validDomain(host).empty() || !corp::validIP(host).empty()) {
      VELMORA_FUZZ_CHECK(corp::normalizeVPNServerHost(host) == host, host);
    }
    (void)corp::validateVPNProfileName(line);
  }
  // For the same reason the subnet list, normalised again, keeps its
  // entries in order but may lose some.
  const std::vector<std::string> subnets = corp::normalizeSubnets(lines);
  const std::vector<std::string> again = corp::normalizeSubnets(subnets);
  size_t at = 0;
  for (const std::string& entry : again) {
    while (at < subnets.size() && subnets[at] != entry) ++at;
    VELMORA_FUZZ_CHECK(at < subnets.size(), entry);
    ++at;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = velmora::testing::FuzzText(data, size);
  checkRecord(input);
  checkTexts(input);
  return 0;
}
