/*
 * Answers a fixed set of PowerShell scripts from a simulated network, without interpreting the
 * language. The table at the end ties each script kind to answer<handler>, which enters run: it
 * finds the root, loads the network, lets an override answer first, splits the script into lines
 * and calls the handler with a Context. Handlers take their values from lines of known form and
 * print plain lines or an error. Queries read the copy in Context; changes to routes and profiles
 * go through corpnet::Update, which hands the callback a network of its own, so the Context copy
 * does not show them afterwards.
 */
#include "corp_scripts.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/ip.h"
#include "common/text.h"
#include "platform/sim/corp_network.h"
#include "ps_syntax.h"

// Handed to posix_spawn in runRouteExe, so that route.exe starts with this process's environment.
extern char** environ;

// Each kind reads its values back from the literals of its fixed lines and acts
// as the cmdlets would on the simulated network: Get-VpnConnection,
// Set-VpnConnection and the profile route cmdlets on the profiles and
// connections, Get-NetIPInterface, Get-NetAdapter, Get-NetIPAddress and the DNS
// client cmdlets on the interfaces, Get-NetRoute, New-NetRoute and
// Remove-NetRoute on the route table, [Net.Dns] on the names, the hosts file
// at its place, and route.exe as the stand-in program it is. Strings compare ignoring
// case, as PowerShell's -eq does. A script of a known kind whose lines are not
// of the known form fails with the error marker; so does a literal that is never
// closed, as PowerShell refuses to parse it.

namespace velmora::standin::powershell {
namespace {

namespace corpnet = velmora::platform::sim::corpnet;
namespace text = velmora::text;

using Lines = std::vector<std::string_view>;

// In these patterns {L} takes a string literal and {N} a number. MatchLine gives the values in the
// order of the placeholders, and the handlers address them by position, so moving a placeholder
// shifts the indices they use.
constexpr std::string_view kNameLine = "$n={L}";
// Values: 0 the prefix, 1 the interface index, 2 the next hop; lookupTarget turns them into a
// Target.
constexpr std::string_view kLookupLine =
    "$routeMatches = @(Get-NetRoute -PolicyStore ActiveStore -DestinationPrefix {L} "
    "-InterfaceIndex {N} -ErrorAction SilentlyContinue | Where-Object { [string]$_.NextHop -eq "
    "{L} })";
constexpr std::string_view kMetricFilterLine =
    "$routeMatches = @($routeMatches | Where-Object { [int]$_.RouteMetric -eq {N} })";
// This line and the four after it hold no placeholders and are compared whole with ==, so even a
// changed space makes routeLines refuse the script.
constexpr std::string_view kRemoveLine =
    "$routeMatches | ForEach-Object { $_ | Remove-NetRoute -Confirm:$false -ErrorAction Stop }";
// Removing routes does not empty $routeMatches, so this check passes only when the script has
// looked the routes up again after the removal.
constexpr std::string_view kRemovedCheckLine =
    "if ($routeMatches.Count -gt 0) { throw 'route removal failed' }";
// The two count checks and the presence line also stand in kCorpKinds as the texts of their kinds;
// a change here needs the same change there.
constexpr std::string_view kVerifiedCheckLine =
    "if ($routeMatches.Count -eq 0) { throw 'route verification failed' }";
constexpr std::string_view kPresenceLine =
    "if ($routeMatches.Count -gt 0) { 'present' } else { 'absent' }";
constexpr std::string_view kOkLine = "'ok'";
// Values: 0 the prefix, 1 the interface index, 2 the next hop, 3 the metric. corpnet::Route takes
// the next hop before the index, so addRoute swaps the middle two.
constexpr std::string_view kNewRouteLine =
    "New-NetRoute -PolicyStore ActiveStore -DestinationPrefix {L} -InterfaceIndex {N} -NextHop "
    "{L} -RouteMetric {N} -ErrorAction Stop | Out-Null";
// Values: 0 the destination, 1 the gateway, 2 the metric, 3 the interface. The fixed mask makes
// this fallback add a route to a single host.
constexpr std::string_view kRouteExeLine =
    "& { $ErrorActionPreference='Continue'; & $routeExe ADD {L} MASK 255.255.255.255 {L} METRIC "
    "{N} IF {N} *> $null }";

// An empty list gives exit code 0 with no text at all, which is how the query handlers say that
// nothing was found.
ScriptAnswer output(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return ScriptAnswer{0, out};
}

// The shape of a script that ended in an exception: exit code 1 and the message behind the marker
// that tells it from ordinary output.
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
  // Dropping the indentation lets the handlers compare whole lines whatever block they stand in.
  // Blanks at the end of a line are kept and still count.
  for (std::string_view& line : *lines) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  }
  return lines;
}

// The first line that fits decides; later lines of the same form are not looked at.
std::optional<std::vector<std::string>> findLine(const Lines& lines, std::string_view pattern) {
  for (std::string_view line : lines) {
    if (auto values = MatchLine(line, pattern)) return values;
  }
  return std::nullopt;
}

// PowerShell's -match with a pattern of plain alternatives ("A|B"), ignoring
// case.
bool matchesAny(std::string_view value, std::string_view alternatives) {
  // Both sides are lowered and searched as plain text, so one alternative anywhere in the value is
  // enough: "vEthernet (WSL)" matches "Loopback|vEthernet" through its first word.
  const std::string lower = text::ToLower(value);
  for (const std::string& alt : text::Split(alternatives, "|")) {
    if (lower.find(text::ToLower(alt)) != std::string::npos) return true;
  }
  return false;
}

// Get-VpnConnection -Name $n, then with -AllUserConnection.
corpnet::Profile* profileOf(corpnet::Network& net, std::string_view name) {
  // The current user's profile hides an all-users one of the same name; scopedProfile, which the
  // changing scripts use, prefers them the other way round.
  if (auto* p = corpnet::FindProfile(net, name, corpnet::Scope::kCurrentUser)) return p;
  return corpnet::FindProfile(net, name, corpnet::Scope::kAllUsers);
}

// The connection is found by name alone, so profiles of the same name in both scopes count as
// connected together. A null profile is allowed and counts as not connected.
bool profileConnected(corpnet::Network& net, const corpnet::Profile* profile) {
  if (profile == nullptr) return false;
  const corpnet::Connection* conn = corpnet::FindConnection(net, profile->name);
  return conn != nullptr && conn->up;
}

// What a handler works on. The network is the state loaded before the handler began; after an
// Update or a run of route.exe it has to be loaded again to see the change.
struct Context {
  std::string root;
  corpnet::Network net;
  // Views into the script text, so they are valid only while the script given to run lives.
  Lines lines;
  // Names the script in the unknown-form error and tells vpnInterface which of its two answers is
  // wanted.
  std::string_view kind;
};
using Handler = ScriptAnswer (*)(Context& ctx);

// Says that the script is held ("<path>.held"), then waits while `path`
// exists, never past 30 s.
void holdWhileExists(const std::string& path) {
  // Written before the first check of the path, so whoever waits for this file knows that the
  // script has got this far before removing the other one.
  std::ofstream(path + ".held").put('\n');
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::error_code ec;
  while (std::filesystem::exists(path, ec) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Loads the network, answers a test's override of the kind, reads the lines,
// and hands over to the kind's own handler.
ScriptAnswer run(std::string_view kind, std::string_view script, Handler handler) {
  auto root = SimRoot();
  if (!root) return thrown("This PowerShell cannot tell the simulated Windows root.");
  auto net = corpnet::Load(*root);
  if (!net) return thrown(net.error().message());
  // Overrides come before the script is split, so one answers even a script whose form would be
  // refused. The first entry of the kind wins: its delay passes, then its hold, and its exit code
  // and output go out as they are, with no error marker added.
  for (const corpnet::ScriptOverride& o : net->script_overrides) {
    if (o.kind != kind) continue;
    if (o.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.delay_ms));
    if (!o.hold_file.empty()) holdWhileExists(o.hold_file);
    return ScriptAnswer{o.exit_code, o.output};
  }
  auto lines = codeLines(script);
  if (!lines) {
    return thrown("The string is missing the terminator: '.");
  }
  // Nothing below uses the loaded network or the lines again, so both are moved into the context.
  Context ctx{*root, std::move(*net), std::move(*lines), kind};
  return handler(ctx);
}

// ---- VPN status and interfaces ----------------------------------------------

ScriptAnswer vpnStatus(Context& ctx) {
  auto n = findLine(ctx.lines, kNameLine);
  if (!n) return unknownForm(ctx.kind);
  const std::string& name = (*n)[0];
  if (profileConnected(ctx.net, profileOf(ctx.net, name))) return output({"connected"});
  // Without a connected profile, an interface that is up and bears the name is enough. The list is
  // not filtered as in candidates, so an alias left out there still counts here.
  for (const corpnet::Interface& i : ctx.net.interfaces) {
    if (i.up && text::EqualFold(i.alias, name)) return output({"connected"});
  }
  return output({"disconnected"});
}

// The interfaces that are up and may be a VPN's ($ifs of the scripts), in
// listing order.
std::vector<const corpnet::Interface*> candidates(const corpnet::Network& net) {
  std::vector<const corpnet::Interface*> ifs;
  for (const corpnet::Interface& i : net.interfaces) {
    // The first test compares the whole alias while the second looks for parts of it. An alias
    // that merely begins with the excluded name stays in; "vEthernet (Default Switch)" goes out.
    if (i.up && !text::EqualFold(i.alias, "Velmora") &&
        !matchesAny(i.alias, "Loopback|vEthernet|WSL|Docker|Hyper-V")) {
      // The pointers lead into net.interfaces and hold only while that vector is left unchanged.
      ifs.push_back(&i);
    }
  }
  return ifs;
}

// Lowest metric first. The stable sort keeps interfaces of equal metric in listing order, so the
// choice made from the list is repeatable.
std::vector<const corpnet::Interface*> byMetric(std::vector<const corpnet::Interface*> ifs) {
  std::stable_sort(ifs.begin(), ifs.end(),
                   [](const auto* a, const auto* b) { return a->metric < b->metric; });
  return ifs;
}

// Judges by the description and not by the alias, which a user can rename: "WAN Miniport (SSTP)"
// is a tunnel adapter under any alias.
bool isTunnelAdapter(const corpnet::Interface& i) {
  return matchesAny(i.description, "WAN Miniport|PPP|SSTP|IKEv2|L2TP|PPTP|VPN");
}

bool hasRoute(const corpnet::Network& net, uint32_t index, std::string_view prefix) {
  return std::any_of(net.routes.begin(), net.routes.end(), [&](const corpnet::Route& r) {
    return r.interface_index == index && r.destination_prefix == prefix;
  });
}

// Tries three ways in falling order of certainty: the alias equal to the name, the one tunnel
// adapter, the one interface with an on-link default route. The last two are guesses and are made
// only while the profile is connected.
ScriptAnswer vpnInterface(Context& ctx) {
  auto n = findLine(ctx.lines, kNameLine);
  if (!n) return unknownForm(ctx.kind);
  const std::string& name = (*n)[0];
  const bool profileUp = profileConnected(ctx.net, profileOf(ctx.net, name));
  const std::vector<const corpnet::Interface*> ifs = candidates(ctx.net);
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
      // A second match ends the search with no result, for nothing here could tell the two apart.
      if (found != nullptr) return nullptr;
      found = i;
    }
    return found;
  };
  // With two tunnel adapters up this guess yields nothing, and the default-route guess below still
  // gets its turn.
  if (pick == nullptr && profileUp) {
    pick = single(isTunnelAdapter);
  }
  if (pick == nullptr && profileUp) {
    pick = single([&](const corpnet::Interface& i) {
      return std::any_of(ctx.net.routes.begin(), ctx.net.routes.end(), [&](const auto& r) {
        return r.interface_index == i.index && r.destination_prefix == "0.0.0.0/0" &&
               r.next_hop == "0.0.0.0";
      });
    });
  }
  // No interface is no error: the script's "if ($pick)" prints nothing and ends well.
  if (pick == nullptr) return output({});
  const bool alias = ctx.kind == "vpn-interface-alias";
  return output({alias ? pick->alias : std::to_string(pick->index)});
}

// Prints the name as the profile stores it, which may differ in case from the one asked for. Any
// output at all means that an all-users profile exists.
ScriptAnswer vpnScope(Context& ctx) {
  auto n = findLine(ctx.lines, kNameLine);
  if (!n) return unknownForm(ctx.kind);
  const auto* p = corpnet::FindProfile(ctx.net, (*n)[0], corpnet::Scope::kAllUsers);
  return output(p != nullptr ? std::vector<std::string>{p->name} : std::vector<std::string>{});
}

// A missing profile and a profile without a server give the same empty answer, so the caller
// cannot tell them apart.
ScriptAnswer vpnServerAddress(Context& ctx, corpnet::Scope scope) {
  auto n = findLine(ctx.lines, kNameLine);
  if (!n) return unknownForm(ctx.kind);
  const auto* p = corpnet::FindProfile(ctx.net, (*n)[0], scope);
  if (p == nullptr || p->server.empty()) return output({});
  return output({p->server});
}

// Handler is a plain function pointer that takes just the context, so each scope needs a function
// of its own to bind it.
ScriptAnswer vpnServerAddressUser(Context& ctx) {
  return vpnServerAddress(ctx, corpnet::Scope::kCurrentUser);
}

ScriptAnswer vpnServerAddressAllUsers(Context& ctx) {
  return vpnServerAddress(ctx, corpnet::Scope::kAllUsers);
}

// ---- Bypass routes ----------------------------------------------------------

ScriptAnswer uplink(Context& ctx) {
  // Picks the default route with the lowest total cost among hardware adapters that are up, and
  // prints its next hop and interface index.
  const corpnet::Route* best = nullptr;
  int bestCost = 0;
  for (const corpnet::Route& r : ctx.net.routes) {
    // An on-link default route has no gateway to report, so it cannot serve as the answer.
    if (r.destination_prefix != "0.0.0.0/0" || r.next_hop.empty() || r.next_hop == "0.0.0.0") {
      continue;
    }
    const corpnet::Interface* i = corpnet::FindInterface(ctx.net, r.interface_index);
    // Leaves out adapters that are not hardware, so a tunnel's own default route is not chosen
    // even when it is the cheapest.
    if (i == nullptr || !i->hardware || !i->up) continue;
    // Windows ranks routes by the sum of route and interface metric: a route of metric 0 on an
    // interface of 25 costs 25 and beats one of metric 10 on an interface of 20, which costs 30.
    const int cost = r.route_metric + i->metric;
    // On equal cost the lower interface index wins; on an equal index too, the route listed first
    // stays.
    if (best == nullptr || cost < bestCost ||
        (cost == bestCost && r.interface_index < best->interface_index)) {
      best = &r;
      bestCost = cost;
    }
  }
  if (best == nullptr) return output({});
  return output({best->next_hop + "|" + std::to_string(best->interface_index)});
}

// What the scripts look a route up by. The metric is not part of it, so one target can stand for
// several routes.
struct Target {
  std::string prefix;
  uint32_t index = 0;
  std::string nextHop;
};

// nullopt only means that the line has another form; routeLines then tries its remaining patterns
// on it.
std::optional<Target> lookupTarget(std::string_view line) {
  auto v = MatchLine(line, kLookupLine);
  if (!v) return std::nullopt;
  return Target{(*v)[0], static_cast<uint32_t>(std::stoll((*v)[1])), (*v)[2]};
}

// Returns copies, so routeLines can erase from net.routes while it walks through its matches.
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

// Compares the metric as well, so removing one match leaves another route to the same target with
// a different metric in place.
bool sameRoute(const corpnet::Route& a, const corpnet::Route& b) {
  return a.destination_prefix == b.destination_prefix && a.next_hop == b.next_hop &&
         a.interface_index == b.interface_index && a.route_metric == b.route_metric;
}

// Acts out the lines of the presence, verification and removal scripts one
// after another, on $routeMatches.
ScriptAnswer routeLines(Context& ctx) {
  std::vector<std::string> printed;
  // Set when the script ends early, by a throw or by an unknown line; otherwise the answer is made
  // from what was printed.
  std::optional<ScriptAnswer> answer;
  // The callback returns Ok even when the script throws: that failure travels in `answer`, so the
  // changes made before it are kept, and a failed status is left to mean that Update itself went
  // wrong.
  auto changed = corpnet::Update(ctx.root, [&](corpnet::Network& net) {
    std::vector<corpnet::Route> matches;
    for (std::string_view line : ctx.lines) {
      if (line.empty()) continue;
      if (auto target = lookupTarget(line)) {
        // Each lookup replaces the earlier matches, as the assignment in the script does. Say
        // routes of metric 5 and 10 lead to one target, and the script looks up, keeps metric 5,
        // removes, then looks up and keeps metric 5 again: the second lookup finds the route of
        // metric 10, the filter drops it, and the removal check passes.
        matches = lookup(net, *target);
      } else if (auto metric = MatchLine(line, kMetricFilterLine)) {
        const auto m = std::stoll((*metric)[0]);
        std::erase_if(matches, [&](const corpnet::Route& r) { return r.route_metric != m; });
      } else if (line == kRemoveLine) {
        for (const corpnet::Route& r : matches) {
          // The fault is asked for route by route, just before the change, so it can stop a
          // removal half way.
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
        // A line of unknown form ends the run at once. Lines before it have already been acted
        // out, and their changes stay.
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
  // Owns the argument strings, with the program as argument zero. It must be complete before the
  // pointers are taken, for a growing vector may move its strings.
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  // The argument list has to end with a null pointer.
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawn takes the path as given and does not search PATH, so the route.exe run is the one
  // below the simulated root.
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // A program that cannot be started counts as exit code 1. The callers judge success by the route
  // table and not by this code.
  if (rc != 0) return 1;
  int status = 0;
  // Waits again when a signal interrupts the call, so that the child is still collected.
  while (::waitpid(pid, &status, 0) < 0) {
  }
  // A child ended by a signal has no exit code of its own and is reported as 1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// Works in steps: a route already there is "existing"; else New-NetRoute adds it; if that fails,
// the table is read again and then route.exe is tried. All three lines must be found first, so a
// script without its fallback is refused before anything changes.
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
    // The metric is not compared, so a route to the same target with another metric also counts as
    // existing and is left as it is.
    if (!lookup(net, *target).empty()) {
      answer = output({"existing"});
      return velmora::Ok();
    }
    // A failure here is not yet an answer. The message is kept and `answer` stays empty, which
    // leads to the fallback after the update; the message is used if that fails too.
    if (auto fault = corpnet::RouteFaultFor(net, "New-NetRoute", route.destination_prefix)) {
      newRouteError = *fault;
    } else if (corpnet::FindInterface(net, route.interface_index) == nullptr) {
      newRouteError = "Invalid parameter InterfaceIndex";
    } else {
      net.routes.push_back(route);
      // The lookup was empty a moment ago, so exactly one route should now match. It fails when
      // the lookup line and the New-NetRoute line name different routes, and the added route then
      // stays in the table.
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
  // The program under the simulated root is used, and it must be a regular file; without it the
  // error carries the New-NetRoute message as well.
  const std::string program = ctx.root + "/Windows/System32/route.exe";
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return thrown("New-NetRoute: " + newRouteError + "; route.exe not found");
  }
  const int exit = runRouteExe(program, {"ADD", (*routeExe)[0], "MASK", "255.255.255.255",
                                         (*routeExe)[1], "METRIC", (*routeExe)[2], "IF",
                                         (*routeExe)[3]});
  // route.exe changes the stored network, not the copy loaded above, so it has to be loaded again
  // before the result is judged.
  net = corpnet::Load(ctx.root);
  if (!net) return thrown(net.error().message());
  auto found = lookup(*net, *target);
  if (!found.empty()) {
    // A route with the wanted metric counts as created by this script, one with another metric as
    // somebody else's: with 5 wanted and 10 found the answer is "existing".
    std::erase_if(found, [&](const auto& r) { return r.route_metric != route.route_metric; });
    return output({found.empty() ? "existing" : "created"});
  }
  // The exit code appears only in this message; had the route turned up, a nonzero code would not
  // have mattered.
  return thrown("New-NetRoute: " + newRouteError + "; route.exe exit=" + std::to_string(exit));
}

// ---- Values and fixed lines ----------------------------------------------------

// The value of the line "<variable>{L}".
std::optional<std::string> literalOf(const Lines& lines, std::string_view variable) {
  // The caller passes the variable with its equals sign, as in "$n=", so the pattern becomes
  // "$n={L}" and the value is its first and only one.
  auto v = findLine(lines, std::string(variable) + "{L}");
  if (!v) return std::nullopt;
  return (*v)[0];
}

// The value of the line "<variable>{N}".
std::optional<long long> numberOf(const Lines& lines, std::string_view variable) {
  auto v = findLine(lines, std::string(variable) + "{N}");
  if (!v) return std::nullopt;
  return std::stoll((*v)[0]);
}

// The values of the line "<variable>@(...)".
std::optional<std::vector<std::string>> arrayOf(const Lines& lines, std::string_view variable) {
  for (std::string_view line : lines) {
    // The first line that begins with the variable decides. If its array cannot be read the answer
    // is nullopt, even when a later line would do.
    if (line.starts_with(variable)) return LiteralArray(line.substr(variable.size()));
  }
  return std::nullopt;
}

// Asks for whole lines in any order. Handlers use it to make sure that the script still takes the
// steps they act out, and refuse it otherwise.
bool hasLines(const Lines& lines, std::initializer_list<std::string_view> wanted) {
  for (std::string_view w : wanted) {
    if (std::find(lines.begin(), lines.end(), w) == lines.end()) return false;
  }
  return true;
}

// The profile the scope table addresses: the all-users one when there is one.
corpnet::Profile* scopedProfile(corpnet::Network& net, std::string_view name) {
  // The all-users profile comes first here, while profileOf starts with the current user's.
  if (auto* p = corpnet::FindProfile(net, name, corpnet::Scope::kAllUsers)) return p;
  return corpnet::FindProfile(net, name, corpnet::Scope::kCurrentUser);
}

// A profile cmdlet's failure for a missing profile, as the script's catch
// reads it ($_.Exception.Message, without the cmdlet's name).
std::string notFound(std::string_view name) {
  return "VPN connection " + std::string(name) + " was not found.";
}

// ---- Split tunnel, full tunnel, split flag ----------------------------------------

// The hosts file as the rewrite reads it: its byte-order mark, the width of its
// code units and whether they are big-endian, and whether it reads as UTF-8.
struct HostsEncoding {
  // How many bytes the mark takes at the start of the file; they are copied unchanged and are not
  // part of the first line.
  size_t bom = 0;
  size_t unit = 1;
  bool bigEndian = false;
  // False with a unit of 1 means the ANSI code page; with a unit of 2 it is not looked at.
  bool utf8 = true;
};

// The mark decides before the content does. Without one, text that is valid UTF-8, plain ASCII
// included, is read as UTF-8 and the rest as ANSI; UTF-16 without a mark is not detected.
HostsEncoding hostsEncoding(std::string_view raw) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(raw[i]); };
  if (raw.size() >= 3 && byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) return {3, 1, false, true};
  if (raw.size() >= 2 && byte(0) == 0xFF && byte(1) == 0xFE) return {2, 2, false, false};
  if (raw.size() >= 2 && byte(0) == 0xFE && byte(1) == 0xFF) return {2, 2, true, false};
  return {0, 1, false, text::ValidUTF8(raw)};
}

// The simulated Windows' ANSI code page is 1251 (Russian Windows), in which of
// the bytes above 0x7F only 0xA0 (a no-break space) is white space, and none
// is a letter of a host name: they read as U+00A0 and U+FFFD.
char32_t ansiCharacter(unsigned char byte) {
  if (byte < 0x80) return byte;
  return byte == 0xA0 ? U'\u00A0' : U'\uFFFD';
}

// One line's code points in the file's encoding; a file that is neither UTF-8
// nor UTF-16 is in the ANSI code page.
std::u32string decodeHostsLine(std::string_view line, const HostsEncoding& enc) {
  std::u32string out;
  if (enc.unit == 2) {
    // Joins two bytes into one unit: 0A 00 in little-endian order gives hi 0 and lo 0x0A, a line
    // feed. Surrogate pairs stay two units, which does no harm because the searches look for ASCII
    // words and white space.
    for (size_t i = 0; i + 1 < line.size(); i += 2) {
      const auto hi = static_cast<unsigned char>(line[enc.bigEndian ? i : i + 1]);
      const auto lo = static_cast<unsigned char>(line[enc.bigEndian ? i + 1 : i]);
      out += static_cast<char32_t>((hi << 8) | lo);
    }
    return out;
  }
  if (!enc.utf8) {
    for (char c : line) out += ansiCharacter(static_cast<unsigned char>(c));
    return out;
  }
  for (size_t i = 0; i < line.size();) {
    const text::Rune r = text::DecodeRune(line, i);
    out += r.cp;
    i += r.size;
  }
  return out;
}

// The \s class of .NET regular expressions.
bool regexSpace(char32_t c) {
  return (c >= 9 && c <= 13) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Folds only A to Z, so letters outside ASCII have to be equal as they are.
bool asciiEqualFold(char32_t a, char32_t b) {
  auto lower = [](char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  return lower(a) == lower(b);
}

// Where `word` stands in `line` ignoring ASCII case, from `from`; npos when not.
size_t findFold(const std::u32string& line, const std::u32string& word, size_t from = 0) {
  if (word.size() > line.size()) return std::u32string::npos;
  for (size_t i = from; i + word.size() <= line.size(); ++i) {
    bool same = true;
    for (size_t k = 0; k < word.size() && same; ++k) same = asciiEqualFold(line[i + k], word[k]);
    if (same) return i;
  }
  return std::u32string::npos;
}

// The text a pattern written by regexEscape stands for; nullopt when a special
// character stands unescaped or a backslash ends it.
std::optional<std::string> unescapeRegex(std::string_view pattern) {
  // The characters that must stand behind a backslash. A backslash before any other character,
  // such as the one in "\s", makes the pattern unreadable here.
  constexpr std::string_view kSpecial = ".\\+*?[^]$(){}=!<>|:-#";
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    // "corp\.example" becomes "corp.example", while "corp.example" gives nullopt: its bare dot
    // would match any character, which the plain comparison made with the result could not follow.
    if (pattern[i] == '\\') {
      if (i + 1 == pattern.size() || kSpecial.find(pattern[i + 1]) == std::string_view::npos) {
        return std::nullopt;
      }
      // Steps over the escaped character too, so that the second backslash of an escaped pair does
      // not begin another escape.
      out += pattern[++i];
    } else if (kSpecial.find(pattern[i]) != std::string_view::npos) {
      return std::nullopt;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

// Widens byte by byte, so the text must be ASCII; a longer UTF-8 sequence would turn into several
// wrong characters.
std::u32string ascii32(std::string_view s) {
  return std::u32string(s.begin(), s.end());
}

// "\s<name>(\s|$)": the name between white space and white space or the end.
bool matchesName(const std::u32string& line, const std::u32string& name) {
  for (size_t at = findFold(line, name, 1); at != std::u32string::npos;
       at = findFold(line, name, at + 1)) {
    const size_t after = at + name.size();
    if (regexSpace(line[at - 1]) && (after == line.size() || regexSpace(line[after]))) return true;
  }
  return false;
}

// Splits the body after the byte-order mark into lines, each with its end (CR
// LF, LF or a lone CR) when it has one.
std::vector<std::string_view> hostsLines(std::string_view body, const HostsEncoding& enc) {
  // Compares a whole code unit, so that a byte 0x0A inside another UTF-16 character is not taken
  // for a line end: U+010A is stored as 0A 01 in little-endian order and fails on its second byte.
  const auto unitIs = [&](size_t i, char c) {
    // A position past the end is simply no match, which lets the search for a line feed after a
    // final carriage return ask without a check of its own.
    if (i + enc.unit > body.size()) return false;
    if (enc.unit == 1) return body[i] == c;
    return enc.bigEndian ? body[i] == '\0' && body[i + 1] == c
                         : body[i] == c && body[i + 1] == '\0';
  };
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i + enc.unit <= body.size(); i += enc.unit) {
    size_t end = 0;
    if (unitIs(i, '\n')) {
      end = i + enc.unit;
    } else if (unitIs(i, '\r')) {
      // In "a\r\nb" with one-byte units the carriage return is at 1, so the end becomes 3 and the
      // first line is "a\r\n"; the pair is not split into two line ends.
      end = unitIs(i + enc.unit, '\n') ? i + 2 * enc.unit : i + enc.unit;
    } else {
      continue;
    }
    lines.push_back(body.substr(start, end - start));
    start = end;
    // Set to the last unit of the line end, so that the loop's own step lands on the first unit of
    // the next line.
    i = end - enc.unit;
  }
  // A last line without an end is still a line; a body that finishes with a line end gives no
  // empty line after it.
  if (start < body.size()) lines.push_back(body.substr(start));
  return lines;
}

// In UTF-16 each character gets a zero byte, before it in big-endian order and after it otherwise:
// a carriage return becomes 00 0D or 0D 00. The input must be ASCII.
std::string encodeAscii(std::string_view ascii, const HostsEncoding& enc) {
  if (enc.unit == 1) return std::string(ascii);
  std::string out;
  for (char c : ascii) {
    out += enc.bigEndian ? '\0' : c;
    out += enc.bigEndian ? c : '\0';
  }
  return out;
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Flushes before the state is read, so that an error in the last buffered bytes is reported and
  // not lost when the stream closes.
  return static_cast<bool>(out.flush());
}

// [IO.File]::Replace(replacement, replaced, backup) as ReplaceFile does it:
// the replaced file takes the backup name and the replacement takes its name;
// a read-only file to be replaced (no write permission for its owner, the
// simulation's read-only attribute) is refused.
// With `error` 1176 (ERROR_UNABLE_TO_MOVE_REPLACEMENT) both keep their names;
// with 1177 (ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) the replaced file has already
// taken the backup name and the replacement keeps its own. The failure is
// PowerShell's message for the exception.
std::optional<std::string> replaceFile(const std::string& replacement, const std::string& replaced,
                                       const std::string& backup, int error) {
  const auto failed = [](std::string_view message) {
    return "Exception calling \"Replace\" with \"3\" argument(s): \"" + std::string(message) + "\"";
  };
  constexpr std::string_view kKeptName =
      "Unable to move the replacement file to the file to be replaced. The file to be replaced "
      "has retained its original name.";
  constexpr std::string_view kRenamed =
      "Unable to move the replacement file to the file to be replaced. The file to be replaced "
      "has been renamed using the backup name.";
  struct stat info {};
  // Has to be asked for, because rename needs write permission on the directory and would replace
  // a read-only file without complaint. A file that cannot be examined passes on to the rename,
  // which then reports the failure.
  if (::stat(replaced.c_str(), &info) == 0 && (info.st_mode & S_IWUSR) == 0) {
    return failed("Access to the path '" + replaced + "' is denied.");
  }
  // Returns before any rename, so that both files keep their names.
  if (error == 1176) return failed(kKeptName);
  if (::rename(replaced.c_str(), backup.c_str()) != 0) {
    return failed("Access to the path is denied.");
  }
  // The first rename has already moved the hosts file away at this point. A failure here leaves no
  // file under its name until the caller's restore puts one back.
  if (error == 1177 || ::rename(replacement.c_str(), replaced.c_str()) != 0) {
    return failed(kRenamed);
  }
  return std::nullopt;
}

// The hosts part of the split-tunnel script: the backup, the rewrite beside the
// file and the replacement in one step.
std::optional<std::string> rewriteHosts(const Context& ctx, std::string_view marker,
                                        const std::vector<std::u32string>& names,
                                        const std::vector<std::string>& added) {
  // The working copies below take this name with a suffix and so lie in the same directory, where
  // a rename can put them in place in one step.
  const std::string hosts = corpnet::HostsPath(ctx.root);
  const std::string backup = corpnet::HostsBackupPath(ctx.root);
  // The replacement beside the file, and the name the replaced file takes.
  const std::string temp = hosts + ".velmora-new";
  const std::string old = hosts + ".velmora-old";
  const auto exists = [](const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
  };
  // [IO.File]::Move, which fails for the files the network's faults name.
  const auto move = [&](const std::string& from, const std::string& to) {
    // Faults go by the name of the file being moved, not by its target, so the move of the old
    // copy can fail while that of the new one still works.
    const std::string name = std::filesystem::path(from).filename().string();
    const auto& faults = ctx.net.hosts_move_faults;
    if (std::find(faults.begin(), faults.end(), name) != faults.end()) return false;
    return ::rename(from.c_str(), to.c_str()) == 0;
  };
  // The script's Restore-Hosts: with no hosts file in place, the old copy,
  // else the new one, is moved in; each is tried in turn.
  const auto restore = [&] {
    // The old copy comes first because it is the former hosts file in full, while the new one may
    // be only half written. The test is repeated for each, so the new one is used only if the old
    // one could not be moved in.
    for (const std::string& left : {old, temp}) {
      if (!exists(hosts) && exists(left)) (void)move(left, hosts);
    }
  };
  // Needed before the read: an earlier run may have ended between the two renames, leaving the
  // hosts content only under one of the copies' names.
  restore();
  auto raw = readFile(hosts);
  if (!raw) return "Cannot find path '" + hosts + "' because it does not exist.";
  struct stat st {};
  // The backup is made only when there is none, so it keeps the file as it was before the first
  // rewrite and later runs do not overwrite it.
  if (::stat(backup.c_str(), &st) != 0 && !writeFile(backup, *raw)) {
    return "Could not find a part of the path '" + backup + "'.";
  }
  const HostsEncoding enc = hostsEncoding(*raw);
  // In whole code units; a byte past the last one stays the file's last byte.
  const std::string_view whole = std::string_view(*raw).substr(enc.bom);
  // With two-byte units and 7 bytes after the mark, the body takes 6 and the last byte becomes
  // `partial`. With one-byte units `partial` is always empty.
  const std::string_view body = whole.substr(0, whole.size() - whole.size() % enc.unit);
  const std::string_view partial = whole.substr(body.size());
  const std::u32string marker32 = ascii32(marker);
  std::string out = raw->substr(0, enc.bom);
  // Tells whether the output so far ends in a line end. It starts true, so an empty file gets no
  // blank line at its top, and it follows the kept lines only.
  bool ended = true;
  for (std::string_view line : hostsLines(body, enc)) {
    const std::u32string decoded = decodeHostsLine(line, enc);
    // A line goes when it holds the marker anywhere or names one of the hosts as a whole word; one
    // reason is enough.
    bool keep = findFold(decoded, marker32) == std::u32string::npos;
    for (const std::u32string& name : names) keep = keep && !matchesName(decoded, name);
    if (!keep) continue;
    // The original bytes are copied and not the decoded text, so kept lines come out unchanged
    // even where the decoding lost characters.
    out += line;
    ended = decoded.ends_with(U"\n") || decoded.ends_with(U"\r");
  }
  const std::string newline = encodeAscii("\r\n", enc);
  // Without this the first added line would run on from a last line that has no end. When nothing
  // is added the file's ending is left as it was.
  if (!ended && !added.empty()) out += newline;
  for (const std::string& line : added) out += encodeAscii(line, enc) + newline;
  out += partial;

  std::optional<std::string> failure;
  ::unlink(old.c_str());
  if (!ctx.net.hosts_write_fault.empty()) {
    // Leaves half a file beside the hosts file, as a broken write would. The replacement is then
    // not tried, so the hosts file itself is untouched.
    writeFile(temp, std::string_view(out).substr(0, out.size() / 2));
    failure = "Exception calling \"WriteAllBytes\" with \"2\" argument(s): \"" +
              ctx.net.hosts_write_fault + "\"";
  } else if (!writeFile(temp, out)) {
    failure = "Exception calling \"WriteAllBytes\" with \"2\" argument(s): \"Access to the path '" +
              temp + "' is denied.\"";
  } else {
    // With error 1177 the hosts file has taken the old name when this returns. The restore below
    // then moves it back, the two copies are deleted, and the failure is still reported although
    // the old content stands again.
    failure = replaceFile(temp, hosts, old, ctx.net.hosts_replace_error);
  }
  // The script's finally: a hosts file is put back when none stands, and
  // the copies beside it go only once one does.
  restore();
  if (exists(hosts)) {
    ::unlink(temp.c_str());
    ::unlink(old.c_str());
  }
  return failure;
}

// Changes the profile first and the hosts file second, as two separate steps: if the hosts rewrite
// fails, the routes and the split flag already stored stay.
ScriptAnswer splitProfile(Context& ctx) {
  auto name = literalOf(ctx.lines, "$n=");
  auto prefixes = arrayOf(ctx.lines, "$prefixes=");
  auto markerPattern = literalOf(ctx.lines, "$markerPattern=");
  auto patterns = arrayOf(ctx.lines, "$hostPatterns=");
  auto added = arrayOf(ctx.lines, "$hostLines=");
  // The listed lines are the hosts rewrite as rewriteHosts acts it out. A script that does it
  // otherwise is refused before anything changes; when one of these lines changes, both places
  // have to follow.
  if (!name || !prefixes || !markerPattern || !patterns || !added ||
      !hasLines(ctx.lines,
                {"Add-VpnConnectionRoute -ConnectionName $n @sc -DestinationPrefix $prefix",
                 "if ($keep) { $out.Write($raw,$pos,$end - $pos); $ended=$terminated }",
                 "if ($nextCr -ne -1 -and $nextCr -lt $pos) { $nextCr=Find-Unit 13 $pos }",
                 "$tmp=$hp + '.velmora-new'", "$old=$hp + '.velmora-old'",
                 "[IO.File]::WriteAllBytes($tmp,$out.ToArray())",
                 "foreach ($left in @($old,$tmp)) { if (-not [IO.File]::Exists($hp) -and "
                 "[IO.File]::Exists($left)) { try { [IO.File]::Move($left,$hp) } catch { } } }",
                 "Restore-Hosts",
                 "$limit=$raw.Length - (($raw.Length - $bom) % $unit)",
                 "$out.Write($raw,$limit,$raw.Length - $limit)"})) {
    return unknownForm(ctx.kind);
  }
  auto marker = unescapeRegex(*markerPattern);
  std::vector<std::u32string> names;
  for (const std::string& p : *patterns) {
    constexpr std::string_view kHead = "\\s";
    constexpr std::string_view kTail = "(\\s|$)";
    std::optional<std::string> inner;
    // The pattern must be longer than its head and tail together, so the name between them is not
    // empty. The inner part is turned back into plain text because matchesName compares without
    // regular expressions.
    if (p.size() > kHead.size() + kTail.size() && p.starts_with(kHead) && p.ends_with(kTail)) {
      inner = unescapeRegex(std::string_view(p).substr(kHead.size(), p.size() - kHead.size() - kTail.size()));
    }
    if (!inner) return unknownForm(ctx.kind);
    names.push_back(ascii32(*inner));
  }
  if (!marker) return unknownForm(ctx.kind);

  std::optional<ScriptAnswer> answer;
  auto changed = corpnet::Update(ctx.root, [&](corpnet::Network& net) {
    corpnet::Profile* profile = scopedProfile(net, *name);
    if (profile == nullptr) {
      // Nothing reads the routes of a missing profile; the first route added
      // to it fails, and with no route to add the script goes on.
      if (!prefixes->empty()) answer = thrown(notFound(*name));
      return velmora::Ok();
    }
    for (const std::string& prefix : *prefixes) {
      auto& routes = profile->routes;
      // A prefix already in the profile is not added twice, so running the script again changes
      // nothing here.
      if (std::find(routes.begin(), routes.end(), prefix) == routes.end()) routes.push_back(prefix);
    }
    // The split flag of a connected profile is left alone; only the routes are added to it.
    if (!profileConnected(net, profile)) profile->split_tunneling = true;
    return velmora::Ok();
  });
  if (!changed) return thrown(changed.error().message());
  if (answer) return *answer;
  // Runs after the update has returned and uses the faults from the context's copy of the network.
  if (auto failed = rewriteHosts(ctx, *marker, names, *added)) return thrown(*failed);
  return output({});
}

// Clears the split flag whether or not the profile is connected, and leaves its routes in place. A
// missing profile is an error here, in contrast to the split query below.
ScriptAnswer fullTunnel(Context& ctx) {
  auto name = literalOf(ctx.lines, "$n=");
  if (!name) return unknownForm(ctx.kind);
  std::optional<ScriptAnswer> answer;
  auto changed = corpnet::Update(ctx.root, [&](corpnet::Network& net) {
    corpnet::Profile* profile = scopedProfile(net, *name);
    if (profile == nullptr) {
      answer = thrown(notFound(*name));
    } else {
      profile->split_tunneling = false;
    }
    return velmora::Ok();
  });
  if (!changed) return thrown(changed.error().message());
  return answer ? *answer : output({});
}

// Has three outcomes: "True", "False", or no output when the scope has no such profile. The words
// are those PowerShell prints for a boolean.
ScriptAnswer splitFlag(Context& ctx, corpnet::Scope scope) {
  auto name = literalOf(ctx.lines, "$n=");
  if (!name) return unknownForm(ctx.kind);
  const auto* p = corpnet::FindProfile(ctx.net, *name, scope);
  if (p == nullptr) return output({});
  return output({p->split_tunneling ? "True" : "False"});
}

ScriptAnswer splitFlagUser(Context& ctx) {
  return splitFlag(ctx, corpnet::Scope::kCurrentUser);
}

ScriptAnswer splitFlagAllUsers(Context& ctx) {
  return splitFlag(ctx, corpnet::Scope::kAllUsers);
}

ScriptAnswer resolveHost(Context& ctx) {
  auto host = literalOf(ctx.lines, "$d=");
  if (!host) return unknownForm(ctx.kind);
  // The name is lowered before the search, so the keys of the name table must be in lower case to
  // be found.
  auto it = ctx.net.names.find(text::ToLower(*host));
  if (it == ctx.net.names.end() || it->second.empty()) {
    return thrown("Exception calling \"GetHostAddresses\" with \"1\" argument(s): \"No such host "
                  "is known\"");
  }
  for (const std::string& address : it->second) {
    // Takes the first IPv4 address in listing order. A name that has only other addresses gives an
    // empty answer, while an unknown name is an error.
    if (ip::ParseIPv4(address)) return output({address});
  }
  return output({});
}

// ---- Discovery and the data plane ---------------------------------------------------

// The first candidate, by metric, that is no hardware adapter and has a route
// for every one of `prefixes`.
const corpnet::Interface* routeHolder(const corpnet::Network& net,
                                      const std::vector<std::string>& prefixes) {
  // all_of is true for an empty list, so without this check the first adapter that is not hardware
  // would be taken as holding routes nobody asked for.
  if (prefixes.empty()) return nullptr;
  for (const corpnet::Interface* c : byMetric(candidates(net))) {
    if (c->hardware) continue;
    if (std::all_of(prefixes.begin(), prefixes.end(),
                    [&](const std::string& p) { return hasRoute(net, c->index, p); })) {
      return c;
    }
  }
  return nullptr;
}

// The one tunnel adapter among the candidates while the profile counts as
// connected.
const corpnet::Interface* singleTunnel(const corpnet::Network& net, bool verified) {
  // The script states through its $verified value whether the connection is known to be up; unless
  // it does, a tunnel adapter proves nothing and none is returned.
  if (!verified) return nullptr;
  const corpnet::Interface* found = nullptr;
  for (const corpnet::Interface* c : candidates(net)) {
    if (c->hardware || !isTunnelAdapter(*c)) continue;
    if (found != nullptr) return nullptr;
    found = c;
  }
  return found;
}

// Prints records of the form "kind|value". The profiles speak first, then the interface picked by
// index, alias, routes or as the single tunnel. Records can repeat, as when a route is in both a
// profile and the route table.
ScriptAnswer discovery(Context& ctx) {
  auto name = literalOf(ctx.lines, "$n=");
  auto preferredAlias = literalOf(ctx.lines, "$preferredAlias=");
  auto preferredIndex = numberOf(ctx.lines, "$preferredIndex=");
  auto verified = numberOf(ctx.lines, "$verified=");
  if (!name || !preferredAlias || !preferredIndex || !verified) return unknownForm(ctx.kind);
  corpnet::Network& net = ctx.net;
  std::vector<std::string> out;
  std::vector<std::string> profilePrefixes;
  const std::vector<corpnet::Profile*> profiles = {
      corpnet::FindProfile(net, *name, corpnet::Scope::kCurrentUser),
      corpnet::FindProfile(net, *name, corpnet::Scope::kAllUsers)};
  for (const corpnet::Profile* p : profiles) {
    // Can print the same line twice, since profiles of one name in both scopes share the
    // connection.
    if (profileConnected(net, p)) out.push_back("state|connected");
  }
  for (const corpnet::Profile* p : profiles) {
    if (p == nullptr) continue;
    for (const std::string& r : p->routes) {
      profilePrefixes.push_back(r);
      out.push_back("route|" + r);
    }
  }
  const corpnet::Interface* pick = nullptr;
  for (const corpnet::Interface& i : net.interfaces) {
    // An index of 0 or less means no preference. All interfaces that are up are searched here, not
    // just the candidates, so an explicit choice can name one that candidates leaves out.
    if (*preferredIndex > 0 && i.up && i.index == *preferredIndex) pick = &i;
  }
  std::vector<std::string> aliases;
  if (!preferredAlias->empty()) aliases.push_back(*preferredAlias);
  // The name is added only when the preferred alias is not the same text ignoring case, which
  // spares a second search for it.
  if (std::none_of(aliases.begin(), aliases.end(),
                   [&](const std::string& a) { return text::EqualFold(a, *name); })) {
    aliases.push_back(*name);
  }
  // The aliases form the outer loop, so a match for the preferred alias wins over a match for the
  // name even when the latter is listed earlier.
  for (const std::string& a : aliases) {
    for (const corpnet::Interface& i : net.interfaces) {
      if (pick == nullptr && i.up && text::EqualFold(i.alias, a)) pick = &i;
    }
  }
  std::vector<std::string> specific;
  for (const std::string& p : profilePrefixes) {
    // A default route does not tell a VPN from another adapter and is left out. If nothing else
    // remains, the list is empty and routeHolder picks nothing.
    if (!p.empty() && p != "0.0.0.0/0") specific.push_back(p);
  }
  if (pick == nullptr) pick = routeHolder(net, specific);
  if (pick == nullptr) pick = singleTunnel(net, *verified == 1);
  if (pick != nullptr) {
    out.push_back("state|connected");
    out.push_back("interface|seen");
    for (const corpnet::Route& r : net.routes) {
      if (r.interface_index == pick->index) out.push_back("route|" + r.destination_prefix);
    }
    for (const std::string& server : pick->dns_servers) {
      if (ip::ParseIPv4(server)) out.push_back("dns|" + server);
    }
    if (!pick->dns_suffix.empty()) out.push_back("suffix|" + pick->dns_suffix);
  }
  return output(out);
}

// Picks the interface much as discovery does, but searches only the candidates, so a preferred
// index that belongs to an excluded adapter is passed over.
ScriptAnswer planeCheck(Context& ctx) {
  auto name = literalOf(ctx.lines, "$n=");
  auto preferred = numberOf(ctx.lines, "$preferred=");
  auto desired = arrayOf(ctx.lines, "$desired=");
  auto verified = numberOf(ctx.lines, "$verified=");
  if (!name || !preferred || !desired || !verified) return unknownForm(ctx.kind);
  const corpnet::Network& net = ctx.net;
  const std::vector<const corpnet::Interface*> ifs = candidates(net);
  const corpnet::Interface* pick = nullptr;
  for (const corpnet::Interface* i : ifs) {
    if (pick == nullptr && *preferred > 0 && i->index == *preferred) pick = i;
  }
  for (const corpnet::Interface* i : ifs) {
    if (pick == nullptr && text::EqualFold(i->alias, *name)) pick = i;
  }
  if (pick == nullptr) pick = routeHolder(net, *desired);
  if (pick == nullptr) pick = singleTunnel(net, *verified == 1);
  if (pick == nullptr) return output({"connected|false"});
  std::vector<std::string> out = {"connected|true", "index|" + std::to_string(pick->index),
                                  "alias|" + pick->alias};
  const std::string& address = pick->ipv4;
  // Addresses beginning with 169.254. are the ones Windows gives itself when it got none from the
  // network, so they are not reported as the VPN's address.
  if (!address.empty() && address != "0.0.0.0" && !address.starts_with("169.254.")) {
    out.push_back("ip|" + address);
  }
  for (const std::string& p : *desired) {
    // Can only print something when the interface was found by index, by alias or as the single
    // tunnel; one found by routeHolder has all these routes.
    if (!hasRoute(net, pick->index, p)) out.push_back("missing|" + p);
  }
  return output(out);
}

ScriptAnswer activeRoutes(Context& ctx) {
  auto index = numberOf(ctx.lines, "$i=");
  auto name = literalOf(ctx.lines, "$n=");
  auto desired = arrayOf(ctx.lines, "$desired=");
  if (!index || !name || !desired) return unknownForm(ctx.kind);
  const auto i = static_cast<uint32_t>(*index);
  std::optional<ScriptAnswer> answer;
  int added = 0;
  bool defaultPresent = false;
  auto changed = corpnet::Update(ctx.root, [&](corpnet::Network& net) {
    for (const std::string& p : *desired) {
      // A route already there under any next hop or metric is skipped, so a second run reports
      // "added|0".
      if (hasRoute(net, i, p)) continue;
      if (auto fault = corpnet::RouteFaultFor(net, "New-NetRoute", p)) {
        answer = thrown(*fault);
        return velmora::Ok();  // the routes added before stay
      }
      // Checked only when a route is to be added: with all routes present, or none desired, a
      // missing interface is no error.
      if (corpnet::FindInterface(net, i) == nullptr) {
        answer = thrown("Invalid parameter InterfaceIndex");
        return velmora::Ok();
      }
      net.routes.push_back(corpnet::Route{p, "0.0.0.0", i, 5});
      ++added;
    }
    // Read after the loop, so a default route that was itself among the desired ones counts as
    // present.
    defaultPresent = hasRoute(net, i, "0.0.0.0/0");
    return velmora::Ok();
  });
  if (!changed) return thrown(changed.error().message());
  if (answer) return *answer;
  // Two new routes and no default route give "added|2|default_present|False".
  return output({"added|" + std::to_string(added) + "|default_present|" +
                 (defaultPresent ? "True" : "False")});
}

// ---- TUN route clean-up -------------------------------------------------------------

bool isTunDefault(const corpnet::Network& net, const corpnet::Route& r) {
  // Both the prefix and the alias of the route's interface must fit. A route whose interface is no
  // longer listed does not count as the TUN adapter's.
  if (r.destination_prefix != "0.0.0.0/0") return false;
  for (const corpnet::Interface& i : net.interfaces) {
    if (i.index == r.interface_index && text::EqualFold(i.alias, "Velmora")) return true;
  }
  return false;
}

// Lists each interface once, in rising order, so route.exe runs once for an interface even if it
// holds two default routes.
std::vector<uint32_t> tunDefaultInterfaces(const corpnet::Network& net) {
  std::vector<uint32_t> out;
  for (const corpnet::Route& r : net.routes) {
    if (isTunDefault(net, r) && std::find(out.begin(), out.end(), r.interface_index) == out.end()) {
      out.push_back(r.interface_index);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Removes the TUN adapter's default routes with Remove-NetRoute, then with
// route.exe for the interfaces still holding one, and fails when one is left.
ScriptAnswer tunRouteCleanup(Context& ctx) {
  if (!hasLines(ctx.lines,
                {"Where-Object { [string]$_.InterfaceAlias -eq 'Velmora' })",
                 "$route | Remove-NetRoute -Confirm:$false -ErrorAction SilentlyContinue",
                 "& $routeExe DELETE 0.0.0.0 MASK 0.0.0.0 0.0.0.0 IF $index *> $null"})) {
    return unknownForm(ctx.kind);
  }
  std::vector<uint32_t> left;
  auto changed = corpnet::Update(ctx.root, [&](corpnet::Network& net) {
    // A fault skips the removal without an error, as SilentlyContinue does in the script; the
    // routes then remain for route.exe.
    if (!corpnet::RouteFaultFor(net, "Remove-NetRoute", "0.0.0.0/0")) {
      std::erase_if(net.routes, [&](const corpnet::Route& r) { return isTunDefault(net, r); });
    }
    left = tunDefaultInterfaces(net);
    return velmora::Ok();
  });
  if (!changed) return thrown(changed.error().message());
  if (left.empty()) return output({});
  const std::string program = ctx.root + "/Windows/System32/route.exe";
  for (uint32_t index : left) {
    // The exit code is ignored, because the route table read afterwards decides whether the
    // clean-up worked.
    runRouteExe(program, {"DELETE", "0.0.0.0", "MASK", "0.0.0.0", "0.0.0.0", "IF",
                          std::to_string(index)});
  }
  // Loaded afresh, since route.exe works on the stored network and `left` was taken before it ran.
  auto net = corpnet::Load(ctx.root);
  if (!net) return thrown(net.error().message());
  if (!tunDefaultInterfaces(*net).empty()) {
    // The same text marks this kind in kCorpKinds and stands in the script itself, so the three
    // must stay alike.
    return thrown("маршрут 0.0.0.0/0 интерфейса Velmora остался в ActiveStore");
  }
  return output({});
}

// Makes the handler part of the type, giving each one a plain function with the signature the
// table needs and no state to carry.
template <Handler handler>
ScriptAnswer answer(std::string_view kind, std::string_view script) {
  return run(kind, script, handler);
}

// Each row names a kind, a text that marks its scripts and the function that answers them. Kinds
// with one script per scope have two rows under the same name; run compares overrides by that
// name, so one override answers both scopes.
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
    {"split-profile", "[IO.File]::Replace($tmp,$hp,$old)", true, answer<splitProfile>},
    {"full-tunnel", "Set-VpnConnection -Name $n @sc -SplitTunneling $false", true,
     answer<fullTunnel>},
    {"split-flag", "(Get-VpnConnection -Name $n -EA SilentlyContinue).SplitTunneling", true,
     answer<splitFlagUser>},
    {"split-flag",
     "(Get-VpnConnection -Name $n -AllUserConnection -EA SilentlyContinue).SplitTunneling", true,
     answer<splitFlagAllUsers>},
    {"resolve-host",
     "([Net.Dns]::GetHostAddresses($d)|?{$_.AddressFamily -eq "
     "'InterNetwork'}|Select -First 1).IPAddressToString",
     true, answer<resolveHost>},
    {"discovery", "'interface|seen'", true, answer<discovery>},
    {"plane-check", "if (-not $pick) { 'connected|false'; return }", true, answer<planeCheck>},
    {"active-routes", "'added|' + $added + '|default_present|' + $defaultPresent", true,
     answer<activeRoutes>},
    {"tun-route-cleanup", "throw 'маршрут 0.0.0.0/0 интерфейса Velmora остался в ActiveStore'",
     true, answer<tunRouteCleanup>},
};

}  // namespace

// The span refers to a constant table that lives as long as the program, so callers may keep it.
std::span<const ScriptKind> CorpScriptKinds() {
  return kCorpKinds;
}

}  // namespace velmora::standin::powershell
