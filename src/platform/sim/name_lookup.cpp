#include "platform/name_lookup.h"

#include "common/text.h"
#include "platform/sim/corp_network.h"
#include "platform/sim/sim.h"

// The simulated resolver answers from the corporate network state's names; it
// never asks a real DNS server.

namespace velmora::platform {

Result<std::vector<std::string>> LookupIPv4(std::string_view host, clock::Duration /*limit*/) {
  if (auto fault = sim::CheckFault("LookupIPv4"); !fault) return Fail(fault.error());
  const std::string name(host);
  auto net = sim::corpnet::Load(sim::Root());
  if (!net) return Fail("lookup " + name, net.error());
  auto it = net->names.find(text::ToLower(name));
  if (it == net->names.end() || it->second.empty()) {
    return Fail("lookup " + name + ": no such host");
  }
  return it->second;
}

}  // namespace velmora::platform
