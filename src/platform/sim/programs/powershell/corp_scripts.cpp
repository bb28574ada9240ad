#include "corp_scripts.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "platform/sim/corp_network.h"
#include "ps_syntax.h"

extern char** environ;

// Each kind reads its values back from the literals of its fixed lines and acts
// as the cmdlets would on the simulated network: Get-VpnConnection on the
// profiles and connections, Get-NetIPInterface and Get-NetAdapter on the
// interfaces, Get-NetRoute, New-NetRoute and Remove-NetRoute on the route
// table, and route.exe as the stand-in program it is. Strings compare ignoring
// case, as PowerShell's -eq does. A script of a known kind whose lines are not
// of the known form fails with the error marker; so does a literal that is never
// closed, as PowerShell refuses to parse it.

namespace velmora::standin::powershell {
namespace {

namespace corpnet = velmora::platform::sim::corpnet;
namespace text = velmora::text;

using Lines = std::vector<std::string_view>;

constexpr std::string_view kNameLine = "$n={L}";
constexpr std::string_view kLookupLine =
    "$routeMatches = @(Get-NetRoute -PolicyStore ActiveStore -DestinationPrefix {L} "
    "-InterfaceIndex {N} -ErrorAction SilentlyContinue | Where-Object { [string]$_.NextHop -eq "
    "{L} })";
constexpr std::string_view kMetricFilterLine =
    "$routeMatches = @($routeMatches | Where-Object { [int]$_.RouteMetric -eq {N} })";
constexpr std::string_view kRemoveLine =
    "$routeMatches | ForEach-Object { $_ | Remove-NetRoute -Confirm:$false -ErrorAction Stop }";
constexpr std::string_view kRemovedCheckLine =
    "if ($routeMatches.Count -gt 0) { throw 'route removal failed' }";
constexpr std::string_view kVerifiedCheckLine =
    "if ($routeMatches.Count -eq 0) { throw 'route verification failed' }";
constexpr std::string_view kPresenceLine =
    "if ($routeMatches.Count -gt 0) { 'present' } else { 'absent' }";
constexpr std::string_view kOkLine = "'ok'";
constexpr std::string_view kNewRouteLine =
    "New-NetRoute -PolicyStore ActiveStore -DestinationPrefix {L} -InterfaceIndex {N} -NextHop "
    "{L} -RouteMetric {N} -ErrorAction Stop | Out-Null";
constexpr std::string_view kRouteExeLine =
    "& { $ErrorActionPreference='Continue'; & $routeExe ADD {L} MASK 255.255.255.255 {L} METRIC "
    "{N} IF {N} *> $null }";

ScriptAnswer output(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return ScriptAnswer{0, out};
}

ScriptAnswer thrown(const std::string& message) {
  return ScriptAnswer{1, std::string(kErrorMarker) + message + "\n"};
}

ScriptAnswer unknownForm(std::string_view kind) {
  return thrown("The " + std::string(kind) + " script is not of the known form.");
}

// The code lines without their leading blanks.
std::optional<Lines> codeLines(std::string_view script) {
  auto lines = CodeLines(script);
  if (!lines) return std::nullopt;
  for (std::string_view& line : *lines) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  }
  return lines;
}

std::optional<std::vector<std::string>> findLine(const Lines& lines, std::string_view pattern) {
  for (std::string_view line : lines) {
    if (auto values = MatchLine(line, pattern)) return values;
  }
  return std::nullopt;
}

// PowerShell's -match with a pattern of plain alternatives ("A|B"), ignoring
// case.
bool matchesAny(std::string_view value, std::string_view alternatives) {
  const std::string lower = text::ToLower(value);
  for (const std::string& alt : text::Split(alternatives, "|")) {
    if (lower.find(text::ToLower(alt)) != std::string::npos) return true;
  }
  return false;
}

// Get-VpnConnection -Name $n, then with -AllUserConnection.
corpnet::Profile* profileOf(corpnet::Network& net, std::string_view name) {
  if (auto* p = corpnet::FindProfile(net, name, corpnet::Scope::kCurrentUser)) return p;
  return corpnet::FindProfile(net, name, corpnet::Scope::kAllUsers);
}

bool profileConnected(corpnet::Network& net, const corpnet::Profile* profile) {
  if (profile == nullptr) return false;
  const corpnet::Connection* conn = corpnet::FindConnection(net, profile->name);
  return conn != nullptr && conn->up;
}

struct Context {
  std::string root;
  corpnet::Network net;
  Lines lines;
  std::string_view kind;
};
using Handler = ScriptAnswer (*)(Context& ctx);

// Loads the network, answers a test's override of the kind, reads the lines,
// and hands over to the kind's own handler.
ScriptAnswer run(std::string_view kind, std::string_view script, Handler handler) {
  auto root = SimRoot();
  if (!root) return thrown("This PowerShell cannot tell the simulated Windows root.");
  auto net = corpnet::Load(*root);
  if (!net) return thrown(net.error().message());
  for (const corpnet::ScriptOverride& o : net->script_overrides) {
    if (o.kind != kind) continue;
    if (o.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.delay_ms));
    return ScriptAnswer{o.exit_code, o.output};
  }
  auto lines = codeLines(script);
  if (!lines) {
    return thrown("The string is missing the terminator: '.");
  }
  Context ctx{*root, std::move(*net), std::move(*lines), kind};
  return handler(ctx);
}

// ---- VPN status and interfaces ----------------------------------------------

ScriptAnswer vpnStatus(Context& ctx) {
  auto n = findLine(ctx.lines, kNameLine);
  if (!n) return unknownForm(ctx.kind);
  const std::string& name = (*n)[0];
  if (profileConnected(ctx.net, profileOf(ctx.net, name))) return output({"connected"});
  for (const corpnet::Interface& i : ctx.net.interfaces) {
    if (i.up && text::EqualFold(i.alias, name)) return output({"connected"});
  }
  return output({"disconnected"});
}

ScriptAnswer vpnInterface(Context& ctx) {
  auto n = findLine(ctx.lines, kNameLine);
  if (!n) return unknownForm(ctx.kind);
  const std::string& name = (*n)[0];
  const bool profileUp = profileConnected(ctx.net, profileOf(ctx.net, name));
  std::vector<const corpnet::Interface*> ifs;
  for (const corpnet::Interface& i : ctx.net.interfaces) {
    if (i.up && !text::EqualFold(i.alias, "Velmora") &&
        !matchesAny(i.alias, "Loopback|vEthernet|WSL|Docker|Hyper-V")) {
      ifs.push_back(&i);
    }
  }
  const corpnet::Interface* pick = nullptr;
  for (const corpnet::Interface* i : ifs) {
    if (text::EqualFold(i->alias, name)) {
      pick = i;
      break;
    }
  }
  // The guesses stand only when there is exactly one candidate.
  auto single = [&](auto accept) -> const corpnet::Interface* {
    const corpnet::Interface* found = nullptr;
    for (const corpnet::Interface* i : ifs) {
      if (!accept(*i)) continue;
      if (found != nullptr) return nullptr;
      found = i;
    }
    return found;
  };
  if (pick == nullptr && profileUp) {
    pick = single([](const corpnet::Interface& i) {
      return matchesAny(i.description, "WAN Miniport|PPP|SSTP|IKEv2|L2TP|PPTP|VPN");
    });
  }
  if (pick == nullptr && profileUp) {
    pick = single([&](const corpnet::Interface& i) {
      return std::any_of(ctx.net.routes.begin(), ctx.net.routes.end(), [&](const auto& r) {
        return r.interface_index == i.index && r.destination_prefix == "0.0.0.0/0" &&
               r.next_hop == "0.0.0.0";
      });
    });
  }
  if (pick == nullptr) return output({});
  const bool alias = ctx.kind == "vpn-interface-alias";
  return output({alias ? pick->alias : std::to_string(pick->index)});
}

ScriptAnswer vpnScope(Context& ctx) {
  auto n = findLine(ctx.lines, kNameLine);
  if (!n) return unknownForm(ctx.kind);
  const auto* p = corpnet::FindProfile(ctx.net, (*n)[0], corpnet::Scope::kAllUsers);
  return output(p != nullptr ? std::vector<std::string>{p->name} : std::vector<std::string>{});
}

ScriptAnswer vpnServerAddress(Context& ctx, corpnet::Scope scope) {
  auto n = findLine(ctx.lines, kNameLine);
  if (!n) return unknownForm(ctx.kind);
  const auto* p = corpnet::FindProfile(ctx.net, (*n)[0], scope);
  if (p == nullptr || p->server.empty()) return output({});
  return output({p->server});
}

ScriptAnswer vpnServerAddressUser(Context& ctx) {
  return vpnServerAddress(ctx, corpnet::Scope::kCurrentUser);
}

ScriptAnswer vpnServerAddressAllUsers(Context& ctx) {
  return vpnServerAddress(ctx, corpnet::Scope::kAllUsers);
}

// ---- Bypass routes ----------------------------------------------------------

ScriptAnswer uplink(Context& ctx) {
  const corpnet::Route* best = nullptr;
  int bestCost = 0;
  for (const corpnet::Route& r : ctx.net.routes) {
    if (r.destination_prefix != "0.0.0.0/0" || r.next_hop.empty() || r.next_hop == "0.0.0.0") {
      continue;
    }
    const corpnet::Interface* i = corpnet::FindInterface(ctx.net, r.interface_index);
    if (i == nullptr || !i->hardware || !i->up) continue;
    const int cost = r.route_metric + i->metric;
    if (best == nullptr || cost < bestCost ||
        (cost == bestCost && r.interface_index < best->interface_index)) {
      best = &r;
      bestCost = cost;
    }
  }
  if (best == nullptr) return output({});
  return output({best->next_hop + "|" + std::to_string(best->interface_index)});
}

struct Target {
  std::string prefix;
  uint32_t index = 0;
  std::string nextHop;
};

std::optional<Target> lookupTarget(std::string_view line) {
  auto v = MatchLine(line, kLookupLine);
  if (!v) return std::nullopt;
  return Target{(*v)[0], static_cast<uint32_t>(std::stoll((*v)[1])), (*v)[2]};
}

std::vector<corpnet::Route> lookup(const corpnet::Network& net, const Target& t) {
  std::vector<corpnet::Route> out;
  for (const corpnet::Route& r : net.routes) {
    if (r.destination_prefix == t.prefix && r.interface_index == t.index &&
        text::EqualFold(r.next_hop, t.nextHop)) {
      out.push_back(r);
    }
  }
  return out;
}

bool sameRoute(const corpnet::Route& a, const corpnet::Route& b) {
  return a.destination_prefix == b.destination_prefix && a.next_hop == b.next_hop &&
         a.interface_index == b.interface_index && a.route_metric == b.route_metric;
}

// Acts out the lines of the presence, verification and removal scripts one
// after another, on $routeMatches.
ScriptAnswer routeLines(Context& ctx) {
  std::vector<std::string> printed;
  std::optional<ScriptAnswer> answer;
  auto changed = corpnet::Update(ctx.root, [&](corpnet::Network& net) {
    std::vector<corpnet::Route> matches;
    for (std::string_view line : ctx.lines) {
      if (line.empty()) continue;
      if (auto target = lookupTarget(line)) {
        matches = lookup(net, *target);
      } else if (auto metric = MatchLine(line, kMetricFilterLine)) {
        const auto m = std::stoll((*metric)[0]);
        std::erase_if(matches, [&](const corpnet::Route& r) { return r.route_metric != m; });
      } else if (line == kRemoveLine) {
        for (const corpnet::Route& r : matches) {
          if (auto fault = corpnet::RouteFaultFor(net, "Remove-NetRoute", r.destination_prefix)) {
            answer = thrown(*fault);
            return velmora::Ok();  // what was removed before stays removed
          }
          std::erase_if(net.routes, [&](const corpnet::Route& x) { return sameRoute(x, r); });
        }
      } else if (line == kRemovedCheckLine) {
        if (!matches.empty()) {
          answer = thrown("route removal failed");
          return velmora::Ok();
        }
      } else if (line == kVerifiedCheckLine) {
        if (matches.empty()) {
          answer = thrown("route verification failed");
          return velmora::Ok();
        }
      } else if (line == kPresenceLine) {
        printed.push_back(matches.empty() ? "absent" : "present");
      } else if (line == kOkLine) {
        printed.push_back("ok");
      } else {
        answer = unknownForm(ctx.kind);
        return velmora::Ok();
      }
    }
    return velmora::Ok();
  });
  if (!changed) return thrown(changed.error().message());
  return answer ? *answer : output(printed);
}

// route.exe run as the stand-in program, its output discarded; its exit code.
int runRouteExe(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return 1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

ScriptAnswer addRoute(Context& ctx) {
  std::optional<Target> target;
  for (std::string_view line : ctx.lines) {
    if ((target = lookupTarget(line))) break;
  }
  auto add = findLine(ctx.lines, kNewRouteLine);
  auto routeExe = findLine(ctx.lines, kRouteExeLine);
  if (!target || !add || !routeExe) return unknownForm(ctx.kind);
  const corpnet::Route route{(*add)[0], (*add)[2], static_cast<uint32_t>(std::stoll((*add)[1])),
                             static_cast<int>(std::stoll((*add)[3]))};

  std::optional<ScriptAnswer> answer;
  std::string newRouteError;
  auto changed = corpnet::Update(ctx.root, [&](corpnet::Network& net) {
    if (!lookup(net, *target).empty()) {
      answer = output({"existing"});
      return velmora::Ok();
    }
    if (auto fault = corpnet::RouteFaultFor(net, "New-NetRoute", route.destination_prefix)) {
      newRouteError = *fault;
    } else if (corpnet::FindInterface(net, route.interface_index) == nullptr) {
      newRouteError = "Invalid parameter InterfaceIndex";
    } else {
      net.routes.push_back(route);
      auto mine = lookup(net, *target);
      std::erase_if(mine, [&](const auto& r) { return r.route_metric != route.route_metric; });
      answer = mine.size() == 1 ? output({"created"}) : thrown("route verification failed");
    }
    return velmora::Ok();
  });
  if (!changed) return thrown(changed.error().message());
  if (answer) return *answer;

  // New-NetRoute failed: look again, then route.exe.
  auto net = corpnet::Load(ctx.root);
  if (!net) return thrown(net.error().message());
  if (!lookup(*net, *target).empty()) return output({"existing"});
  const std::string program = ctx.root + "/Windows/System32/route.exe";
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return thrown("New-NetRoute: " + newRouteError + "; route.exe not found");
  }
  const int exit = runRouteExe(program, {"ADD", (*routeExe)[0], "MASK", "255.255.255.255",
                                         (*routeExe)[1], "METRIC", (*routeExe)[2], "IF",
                                         (*routeExe)[3]});
  net = corpnet::Load(ctx.root);
  if (!net) return thrown(net.error().message());
  auto found = lookup(*net, *target);
  if (!found.empty()) {
    std::erase_if(found, [&](const auto& r) { return r.route_metric != route.route_metric; });
    return output({found.empty() ? "existing" : "created"});
  }
  return thrown("New-NetRoute: " + newRouteError + "; route.exe exit=" + std::to_string(exit));
}

template <Handler handler>
ScriptAnswer answer(std::string_view kind, std::string_view script) {
  return run(kind, script, handler);
}

constexpr ScriptKind kCorpKinds[] = {
    {"vpn-status", "if ($up.Count -gt 0) { 'connected' } else { 'disconnected' }", true,
     answer<vpnStatus>},
    {"vpn-interface-index", "if ($pick) { [string]$pick.InterfaceIndex }", true,
     answer<vpnInterface>},
    {"vpn-interface-alias", "if ($pick) { [string]$pick.InterfaceAlias }", true,
     answer<vpnInterface>},
    {"vpn-scope", "(Get-VpnConnection -Name $n -AllUserConnection -EA SilentlyContinue).Name",
     true, answer<vpnScope>},
    {"vpn-server-address", "(Get-VpnConnection -Name $n -EA SilentlyContinue).ServerAddress", true,
     answer<vpnServerAddressUser>},
    {"vpn-server-address",
     "(Get-VpnConnection -Name $n -AllUserConnection -EA SilentlyContinue).ServerAddress", true,
     answer<vpnServerAddressAllUsers>},
    {"bypass-uplink",
     "if ($best.Count -gt 0) { [string]$best[0].NextHop + '|' + [string]$best[0].InterfaceIndex }",
     true, answer<uplink>},
    {"bypass-add", "if ($routeMatches.Count -ne 1) { throw 'route verification failed' }", true,
     answer<addRoute>},
    {"bypass-presence", "if ($routeMatches.Count -gt 0) { 'present' } else { 'absent' }", true,
     answer<routeLines>},
    {"bypass-verify", "if ($routeMatches.Count -eq 0) { throw 'route verification failed' }", true,
     answer<routeLines>},
    {"bypass-remove", "if ($routeMatches.Count -gt 0) { throw 'route removal failed' }", true,
     answer<routeLines>},
};

}  // namespace

std::span<const ScriptKind> CorpScriptKinds() {
  return kCorpKinds;
}

}  // namespace velmora::standin::powershell
