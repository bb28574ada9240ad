// route.exe of the simulated Windows, over the route table of the corporate
// network state (platform/sim/corp_network.h):
//
//   route ADD <destination> MASK <mask> <gateway> [METRIC <n>] [IF <index>]
//   route DELETE <destination> [MASK <mask>] [<gateway>] [IF <index>]
//   route PRINT [-4]
//
// Keywords compare ignoring case. ADD without IF takes the interface whose
// subnet holds the gateway. Persistent routes (-p), flushing (-f) and IPv6 are
// refused with exit code 1, as is anything it does not understand; a refused
// command changes nothing. A route fault for "route.exe" makes ADD and DELETE
// of that prefix fail with its message.
//
// The sim root is the folder the program was started from
// (<root>/Windows/System32/route.exe), else VELMORA_SIM_ROOT.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ip.h"
#include "common/text.h"
#include "platform/sim/corp_network.h"
#include "platform/sim/program_root.h"

namespace {

namespace corpnet = velmora::platform::sim::corpnet;
namespace ip = velmora::ip;
namespace text = velmora::text;

constexpr std::string_view kProgramSuffix = "/Windows/System32/route.exe";
// The metric of a route added without METRIC.
constexpr int kDefaultMetric = 1;

std::optional<int> maskBits(uint32_t mask) {
  int bits = 0;
  while (bits < 32 && (mask & (uint32_t{1} << (31 - bits))) != 0) ++bits;
  if (mask != ip::IPv4Mask(bits)) return std::nullopt;
  return bits;
}

std::optional<long> parseNumber(const std::string& s) {
  if (s.empty() || s.size() > 9) return std::nullopt;
  long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

int fail(const std::string& message) {
  std::printf("%s\r\n", message.c_str());
  return 1;
}

struct Command {
  std::string verb;
  std::string destination;  // canonical prefix
  std::optional<std::string> gateway;
  std::optional<int> metric;
  std::optional<uint32_t> interfaceIndex;
};

// Reads the arguments after the verb; nullopt with a message on `why`.
std::optional<Command> parse(const std::string& verb, const std::vector<std::string>& args,
                             std::string& why) {
  Command cmd;
  cmd.verb = verb;
  if (args.empty()) {
    why = "Destination missing.";
    return std::nullopt;
  }
  auto dest = ip::ParseIPv4(args[0]);
  if (!dest) {
    why = "Bad destination address " + args[0] + ".";
    return std::nullopt;
  }
  uint32_t mask = 0xFFFFFFFFu;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (text::EqualFold(a, "MASK") && hasValue) {
      auto m = ip::ParseIPv4(args[++i]);
      if (!m || !maskBits(*m)) {
        why = "Bad mask " + args[i] + ".";
        return std::nullopt;
      }
      mask = *m;
    } else if (text::EqualFold(a, "METRIC") && hasValue) {
      auto n = parseNumber(args[++i]);
      if (!n || *n < 1 || *n > 9999) {
        why = "Bad metric " + args[i] + ".";
        return std::nullopt;
      }
      cmd.metric = static_cast<int>(*n);
    } else if (text::EqualFold(a, "IF") && hasValue) {
      auto n = parseNumber(args[++i]);
      if (!n || *n < 1) {
        why = "Bad interface " + args[i] + ".";
        return std::nullopt;
      }
      cmd.interfaceIndex = static_cast<uint32_t>(*n);
    } else if (!cmd.gateway && ip::ParseIPv4(a)) {
      cmd.gateway = ip::FormatIPv4(*ip::ParseIPv4(a));
    } else {
      why = "Bad argument " + a + ".";
      return std::nullopt;
    }
  }
  if ((*dest & ~mask) != 0) {
    why = "The route addition failed: The specified mask parameter is invalid. "
          "(Destination & Mask) != Destination.";
    return std::nullopt;
  }
  cmd.destination = ip::FormatIPv4(*dest) + "/" + std::to_string(*maskBits(mask));
  return cmd;
}

bool inSubnet(const corpnet::Interface& iface, uint32_t address) {
  auto own = ip::ParseIPv4(iface.ipv4);
  if (!own || iface.prefix_length <= 0 || iface.prefix_length > 32) return false;
  const uint32_t mask = ip::IPv4Mask(iface.prefix_length);
  return (*own & mask) == (address & mask);
}

int add(const std::string& root, const Command& cmd) {
  if (!cmd.gateway) return fail("The route addition failed: the gateway is missing.");
  std::string outcome;
  auto changed = corpnet::Update(root, [&](corpnet::Network& net) {
    if (auto fault = corpnet::RouteFaultFor(net, "route.exe", cmd.destination)) {
      outcome = "The route addition failed: " + *fault;
      return velmora::Ok();
    }
    uint32_t index = cmd.interfaceIndex.value_or(0);
    if (index == 0) {
      const uint32_t gw = *ip::ParseIPv4(*cmd.gateway);
      for (const auto& i : net.interfaces) {
        if (i.up && inSubnet(i, gw)) {
          index = i.index;
          break;
        }
      }
    }
    const corpnet::Interface* iface = corpnet::FindInterface(net, index);
    if (iface == nullptr || !iface->up) {
      outcome = "The route addition failed: The parameter is incorrect.";
      return velmora::Ok();
    }
    for (const auto& r : net.routes) {
      if (r.destination_prefix == cmd.destination && r.next_hop == *cmd.gateway &&
          r.interface_index == index) {
        outcome = "The route addition failed: The object already exists.";
        return velmora::Ok();
      }
    }
    net.routes.push_back(
        corpnet::Route{cmd.destination, *cmd.gateway, index, cmd.metric.value_or(kDefaultMetric)});
    return velmora::Ok();
  });
  if (!changed) return fail("The route addition failed: " + changed.error().message());
  if (!outcome.empty()) return fail(outcome);
  std::printf(" OK!\r\n");
  return 0;
}

int remove(const std::string& root, const Command& cmd) {
  std::string outcome;
  auto changed = corpnet::Update(root, [&](corpnet::Network& net) {
    if (auto fault = corpnet::RouteFaultFor(net, "route.exe", cmd.destination)) {
      outcome = "The route deletion failed: " + *fault;
      return velmora::Ok();
    }
    const size_t before = net.routes.size();
    std::erase_if(net.routes, [&](const corpnet::Route& r) {
      return r.destination_prefix == cmd.destination &&
             (!cmd.gateway || r.next_hop == *cmd.gateway) &&
             (!cmd.interfaceIndex || r.interface_index == *cmd.interfaceIndex);
    });
    if (net.routes.size() == before) outcome = "The route deletion failed: Element not found.";
    return velmora::Ok();
  });
  if (!changed) return fail("The route deletion failed: " + changed.error().message());
  if (!outcome.empty()) return fail(outcome);
  std::printf(" OK!\r\n");
  return 0;
}

int print(const std::string& root) {
  auto net = corpnet::Load(root);
  if (!net) return fail("The route table cannot be read: " + net.error().message());
  std::printf("IPv4 Route Table\r\n");
  std::printf("Network Destination        Gateway        Interface  Metric\r\n");
  for (const auto& r : net->routes) {
    std::printf("%-26s %-14s %9u %7d\r\n", r.destination_prefix.c_str(), r.next_hop.c_str(),
                r.interface_index, r.route_metric);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  std::optional<std::string> verb;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (!verb) {
      if (a == "-4") continue;
      if (text::EqualFold(a, "ADD") || text::EqualFold(a, "DELETE") ||
          text::EqualFold(a, "PRINT")) {
        verb = text::ToUpper(a);
        continue;
      }
      return fail("This route.exe does not understand " + a +
                  "; it adds, deletes and prints active IPv4 routes.");
    }
    args.push_back(a);
  }
  if (!verb) return fail("Usage: route ADD|DELETE|PRINT ...");
  auto root = velmora::platform::sim::ProgramRoot(argc > 0 ? argv[0] : nullptr, kProgramSuffix);
  if (!root) return fail("This route.exe cannot tell the simulated Windows root.");
  if (*verb == "PRINT") {
    if (!args.empty() && !(args.size() == 1 && args[0] == "-4")) {
      return fail("This route.exe prints the whole IPv4 table only.");
    }
    return print(*root);
  }
  std::string why;
  auto cmd = parse(*verb, args, why);
  if (!cmd) return fail(why);
  return *verb == "ADD" ? add(*root, *cmd) : remove(*root, *cmd);
}
