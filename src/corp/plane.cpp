/*
 * Finds out whether a VPN's corporate prefixes are routed over its live interface, and adds them
 * when asked. ActivePlane validates the record, runs a check script and passes its text through
 * parsePlaneAnswer, which collects facts, and then decidePlaneOutcome, which needs those facts to
 * choose readiness and one message. EnsureActiveRoutes starts with that check because its own
 * script needs the interface index, and drops the cached state once the script has run. Failures
 * travel as messages in the returned state or Outcome.
 */
#include "corp/plane.h"

#include <charconv>

#include <fmt/format.h>

#include "common/ip.h"
#include "common/text.h"
#include "corp/discovery.h"
#include "corp/powershell.h"
#include "corp/scripts.h"
#include "corp/status.h"
#include "corp/validation.h"

namespace velmora::corp {
namespace {

constexpr std::string_view kCheckFailed = "не удалось проверить корпоративную плоскость: ";
constexpr std::string_view kNotMatched =
    "VPN подключён, но Windows не сопоставила его с RAS-интерфейсом";
constexpr std::string_view kNotConnected = "корпоративный VPN не подключён";
// Formatted through fmt::runtime, which skips the compile-time check: a placeholder without a
// matching argument would throw only when the message is built.
constexpr std::string_view kNoAddress = "у корпоративного интерфейса {} нет рабочего IPv4-адреса";
constexpr std::string_view kMissingRoutes = "на корпоративном интерфейсе отсутствуют маршруты: ";
constexpr std::string_view kReady = "корпоративная плоскость готова";
constexpr std::string_view kReadyFullTunnel =
    "корпоративная плоскость готова в full-tunnel; для адресных правил добавьте CIDR";
constexpr std::string_view kPrepareFailed = "не удалось подготовить активные корпоративные маршруты: ";
constexpr std::string_view kActiveDefaultKept =
    "корпоративные маршруты активны; Windows оставила default route до следующего подключения";
constexpr std::string_view kAddedDefaultKept =
    "добавлены активные корпоративные маршруты: {}; Windows оставила корпоративный default route "
    "до следующего подключения";
constexpr std::string_view kAlreadyActive = "корпоративные маршруты уже активны";
constexpr std::string_view kAdded = "добавлены активные корпоративные маршруты: {}";
constexpr std::string_view kFullTunnelActive =
    "корпоративный full-tunnel активен; для адресных правил добавьте CIDR";

// A unicast IPv4 address in dotted form (an IPv4-mapped form read as the
// address it carries), else empty: 0.0.0.0/8, loopback, multicast, the
// reserved block and the broadcast address are nothing to send from, and an
// IPv6 address is no IPv4 source.
std::string unicastIPv4(std::string_view text) {
  auto address = ip::ParseIPv4OrMapped(text);
  if (!address) return "";
  const uint32_t first = *address >> 24;
  if (first == 0 || first == 127 || first >= 224) return "";
  return ip::FormatIPv4(*address);
}

// Returns 0 for anything but a whole positive int, so callers can use 0 as "none". "12" gives 12;
// "12a" stops before the end, "-3" is not positive and 2147483648 overflows, so each gives 0.
int parsePositive(std::string_view s) {
  int value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || value <= 0) return 0;
  return value;
}

}  // namespace

namespace detail {

// Adds to what the caller already put in `state`. A refused index or address is skipped without
// clearing the earlier one: "index|12" followed by "index|x" leaves 12. Missing prefixes
// accumulate.
void parsePlaneAnswer(std::string_view answer, PlaneState& state) {
  for (const auto& [key, value] : answerFields(answer)) {
    if (key == "connected") {
      // Only ever raises the flag: "connected|false" does not undo a connection that the status
      // check has already seen.
      if (text::EqualFold(value, "true")) state.Connected = true;
    } else if (key == "index") {
      if (int index = parsePositive(value); index > 0) state.InterfaceIndex = index;
    } else if (key == "alias") {
      state.InterfaceAlias = value;
    } else if (key == "ip") {
      if (std::string address = unicastIPv4(value); !address.empty()) state.SourceIPv4 = address;
    } else if (key == "missing") {
      if (std::string prefix = validDiscoveryPrefix(value); !prefix.empty()) {
        state.Missing.push_back(std::move(prefix));
      }
    }
  }
}

// The order matters, since each test relies on the one before: without an interface an address
// means nothing, and without an address the routes do not help. The first gap found gives the
// message, and Ready keeps its incoming value, false in a fresh state.
void decidePlaneOutcome(PlaneState& state, bool haveDesired) {
  if (state.InterfaceIndex == 0) {
    state.Message = std::string(state.Connected ? kNotMatched : kNotConnected);
  } else if (state.SourceIPv4.empty()) {
    state.Message = fmt::format(fmt::runtime(kNoAddress), state.InterfaceIndex);
  } else if (!state.Missing.empty()) {
    state.Message = std::string(kMissingRoutes) + text::Join(state.Missing, ", ");
  } else {
    // An interface with a usable address and no missing route is itself proof of a connection,
    // even if the status check said otherwise.
    state.Connected = true;
    state.Ready = true;
    // With no prefixes wanted, the plane is ready only as a full tunnel, and the message asks for
    // CIDRs.
    state.Message = std::string(haveDesired ? kReady : kReadyFullTunnel);
  }
}

ActiveRouteAnswer parseActiveRouteAnswer(std::string_view answer) {
  ActiveRouteAnswer out{"0", "false"};
  const std::vector<std::string> parts = text::Split(text::TrimSpace(answer), "|");
  // Walks key and value pairs on one line: "added|3|default_present|True" gives "3" and "true".
  // Stepping by two keeps a value from being read as a key, and the bound drops a last key that
  // has no value.
  for (size_t i = 0; i + 1 < parts.size(); i += 2) {
    if (parts[i] == "added") out.added = text::TrimSpace(parts[i + 1]);
    if (parts[i] == "default_present") out.defaultPresent = text::ToLower(text::TrimSpace(parts[i + 1]));
  }
  return out;
}

std::string activeRoutesMessage(const ActiveRouteAnswer& answer) {
  // Compared as text, so the absent-field default "0" also reads as nothing added.
  const bool none = answer.added == "0";
  if (answer.defaultPresent == "true") {
    return none ? std::string(kActiveDefaultKept)
                : fmt::format(fmt::runtime(kAddedDefaultKept), answer.added);
  }
  return none ? std::string(kAlreadyActive) : fmt::format(fmt::runtime(kAdded), answer.added);
}

}  // namespace detail

PlaneState ActivePlane(const config::Corp& input) {
  // A dial or hang-up that empties the cache while this check runs wins: what
  // the check saw before it may no longer hold.
  const uint64_t generation = planeGeneration();
  PlaneState state;
  auto corp = validateCorpElevatedInput(input);
  if (!corp) {
    // No checked name exists yet, so the failure is stored under the name as given; the cache
    // trims it. Storing failures lets pollers see them without another check.
    state.Message = corp.error().message();
    (void)storePlaneStateSince(generation, input.vpn_name, state);
    return state;
  }
  const std::string& name = corp->vpn_name;
  // Set before the script runs, so the state still tells whether the VPN is up if the script
  // fails.
  state.Connected = VPNStatusVerified(name) == kStatusConnected;
  const std::vector<std::string> desired = effectiveActivePrefixes(*corp);
  const int preferred = preferredInterfaceIndex(name);
  ScriptRun run = pwsh(planeCheckScript(name, preferred, desired, state.Connected));
  if (!run.status) {
    state.Message = std::string(kCheckFailed) + run.status.error().message();
    (void)storePlaneStateSince(generation, name, state);
    return state;
  }
  detail::parsePlaneAnswer(run.output, state);
  detail::decidePlaneOutcome(state, !desired.empty());
  (void)storePlaneStateSince(generation, name, state);
  // The caller gets this check's own result even when the cache refused to store it.
  return state;
}

PlaneState ActivePlaneCached(clock::Duration maxAge, const config::Corp& corp) {
  // An empty name or a `maxAge` of zero or less is never fresh, so either one forces a new check.
  // A fresh state is returned even if it is not ready.
  auto [cached, fresh] = CachedPlane(corp.vpn_name, maxAge);
  if (fresh) return cached;
  return ActivePlane(corp);
}

Outcome EnsureActiveRoutes(const config::Corp& input) {
  auto corp = validateCorpElevatedInput(input);
  if (!corp) return Outcome{false, corp.error().message()};
  const std::vector<std::string> prefixes = effectiveActivePrefixes(*corp);
  // Checks anew instead of reading the cache, because the routes below are bound to the interface
  // index found here.
  const PlaneState plane = ActivePlane(*corp);
  // With nothing to add, success depends on the plane alone.
  if (prefixes.empty()) {
    if (plane.Ready) return Outcome{true, std::string(kFullTunnelActive)};
    return Outcome{false, plane.Message};
  }
  // Only a missing interface stops the work; missing routes are the very thing to be repaired.
  if (plane.InterfaceIndex == 0) {
    return Outcome{false, std::string(plane.Connected ? kNotMatched : kNotConnected)};
  }
  // The script gets every wanted prefix, not just those the check listed as missing.
  ScriptRun run = pwsh(activeRouteScript(plane.InterfaceIndex, corp->vpn_name, prefixes));
  // Routes may have been added even by a run that failed: the stored plane
  // no longer tells what is routed.
  invalidatePlaneState(corp->vpn_name);
  if (!run.status) return Outcome{false, std::string(kPrepareFailed) + run.status.error().message()};
  return Outcome{true, detail::activeRoutesMessage(detail::parseActiveRouteAnswer(run.output))};
}

}  // namespace velmora::corp
