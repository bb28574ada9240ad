#include "platform/name_lookup.h"

#include "platform/win/resolver.h"

namespace velmora::platform {

Result<std::vector<std::string>> LookupIPv4(std::string_view host, clock::Duration limit) {
  const std::string name(host);
  auto addresses = win::Resolve(name, 0, AF_INET, clock::Now() + limit);
  if (!addresses) return Fail("lookup " + name, addresses.error());
  std::vector<std::string> out;
  for (const win::SocketAddress& a : *addresses) {
    char text[INET_ADDRSTRLEN] = {};
    const auto& in = reinterpret_cast<const sockaddr_in&>(a.address);
    if (inet_ntop(AF_INET, &in.sin_addr, text, sizeof text) == nullptr) continue;
    out.emplace_back(text);
  }
  if (out.empty()) return Fail("lookup " + name + ": no such host");
  return out;
}

}  // namespace velmora::platform
