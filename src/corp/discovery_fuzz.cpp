// Fuzz harness: the discovery script's answer.
//
// Properties: every subnet is an IPv4 prefix in its network form, every DNS
// server a dotted IPv4 address and every suffix a lower-case host name, each
// once and in the order the answer gave them; and the answer written back from
// what was read ("key|value" lines, as the script prints them) reads back as
// the same result, except that a subnet whose network the corporate prefix rule
// refuses ("0.0.0.0/4" of "10.0.0.1/4") drops out, keeping the others in order.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/ip.h"
#include "common/text.h"
#include "corp/discovery.h"
#include "corp/validation.h"
#include "testing/fuzz_check.h"

namespace {

using namespace velmora;

void checkOnce(const std::vector<std::string>& list, std::string_view what) {
  std::set<std::string> seen;
  for (const std::string& entry : list) {
    VELMORA_FUZZ_CHECK(seen.insert(entry).second, std::string(what) + " twice: " + entry);
  }
}

// `part` is `whole` with some entries left out, the rest in order.
bool keepsOrder(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
  size_t at = 0;
  for (const std::string& entry : part) {
    while (at < whole.size() && whole[at] != entry) ++at;
    if (at == whole.size()) return false;
    ++at;
  }
  return true;
}

std::string writeBack(const corp::DiscoveryResult& result) {
  std::string answer;
  if (result.connected) answer += "state|connected\n";
  if (result.interface_seen) answer += "interface|seen\n";
  for (const std::string& s : result.subnets) answer += "route|" + s + "\n";
  for (const std::string& d : result.dns_servers) answer += "dns|" + d + "\n";
  for (const std::string& x : result.dns_suffixes) answer += "suffix|" + x + "\n";
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const corp::DiscoveryResult result = corp::parseDiscovery(velmora::testing::FuzzText(data, size));

  for (const std::string& subnet : result.subnets) {
    const auto prefix = ip::ParseIPv4Prefix(subnet);
    VELMORA_FUZZ_CHECK(prefix && prefix->Network() == *prefix, subnet);
    VELMORA_FUZZ_CHECK(subnet != "0.0.0.0/0", subnet);
  }
  for (const std::string& dns : result.dns_servers) {
    const auto address = ip::ParseIPv4(dns);
    VELMORA_FUZZ_CHECK(address && ip::FormatIPv4(*address) == dns, dns);
  }
  for (const std::string& suffix : result.dns_suffixes) {
    VELMORA_FUZZ_CHECK(corp::validDomain(suffix) == suffix && text::ToLower(suffix) == suffix,
                       suffix);
  }
  checkOnce(result.subnets, "subnet");
  checkOnce(result.dns_servers, "DNS server");
  checkOnce(result.dns_suffixes, "suffix");

  const std::string written = writeBack(result);
  const corp::DiscoveryResult again = corp::parseDiscovery(written);
  VELMORA_FUZZ_CHECK(again.connected == result.connected, written);
  VELMORA_FUZZ_CHECK(again.interface_seen == result.interface_seen, written);
  VELMORA_FUZZ_CHECK(again.dns_servers == result.dns_servers, written);
  VELMORA_FUZZ_CHECK(again.dns_suffixes == result.dns_suffixes, written);
  VELMORA_FUZZ_CHECK(keepsOrder(again.subnets, result.subnets), written);
  for (const std::string& subnet : result.subnets) {
    const bool kept = corp::validDiscoveryPrefix(subnet) == subnet;
    VELMORA_FUZZ_CHECK(kept == (std::find(again.subnets.begin(), again.subnets.end(), subnet) !=
                                again.subnets.end()),
                       subnet);
  }
  return 0;
}
