/*
 * Answers whether a named VPN profile is up, which interface it runs on and how many bytes it
 * moved, trying cheap sources before dear ones. A lookup among the RAS connections comes first; if
 * it finds nothing, a cached or new rasdial listing decides, and the verified read goes on to
 * PowerShell scripts. A RAS hit or a detected interface is written back to the listing cache, so
 * later fast reads agree with it. The listing flags, one verified result and the traffic samples
 * are process-wide, each behind its own mutex.
 */
#include "corp/status.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "common/clock.h"
#include "common/code_page.h"
#include "common/text.h"
#include "corp/plane_cache.h"
#include "corp/powershell.h"
#include "corp/rasdial.h"
#include "corp/scripts.h"
#include "corp/validation.h"
#include "platform/environment.h"
#include "platform/paths.h"
#include "platform/ras.h"

namespace velmora::corp {
namespace {

using namespace std::chrono_literals;

constexpr auto kRasdialCacheAge = 30s;
constexpr auto kVerifiedCacheAge = 6s;
constexpr auto kRasdialListLimit = 4s;
// The room given to RasEnumConnections: more active connections than this and
// tier 1 finds none, so tier 2 decides.
constexpr size_t kMaxRasConnections = 32;
constexpr std::string_view kAllUserScope = "-AllUserConnection ";

std::mutex rasdialStatusMu;
// Guarded by rasdialStatusMu: lower-cased listing lines as connected flags, and
// when they were last filled or touched (none: never, so the next read lists).
std::map<std::string, bool> rasdialProfiles;
std::optional<clock::Monotonic> rasdialStatusAt;

// There is a single entry, not one per name, so verifying another profile or another spelling of
// the same one replaces it.
struct VerifiedEntry {
  std::string name;  // trimmed, compared exactly
  std::string status{kStatusUnknown};
  std::optional<clock::Monotonic> at;
};
std::mutex verifiedStatusMu;
// Guarded by verifiedStatusMu: the last verified status.
VerifiedEntry verifiedStatus;

std::shared_mutex trafficMu;
// Guarded by trafficMu: the last counters read, by lower-cased trimmed name.
std::map<std::string, vpnTrafficCounters> trafficSamples;

// Lookups in the listing and traffic maps go through this form, so " Office " and "OFFICE" both
// become "office". parseRasdialListing must fold its lines the same way or nothing would match.
std::string key(std::string_view name) {
  return text::ToLower(text::TrimSpace(name));
}

// The limit itself is already stale: with 30s, an entry 29s old is used and one exactly 30s old is
// not. An unset time is never fresh.
bool fresh(const std::optional<clock::Monotonic>& at, clock::Duration age) {
  return at && clock::Now() - *at < age;
}

// The phone books in the order they are read: the default ones, then the
// user's and the all-users' files when their folders are known.
std::vector<std::optional<std::string>> phonebooks() {
  std::vector<std::optional<std::string>> out{std::nullopt};
  for (const char* variable : {"APPDATA", "ProgramData"}) {
    const std::string folder = text::TrimSpace(platform::EnvironmentValue(variable));
    if (folder.empty()) continue;
    out.push_back(
        platform::JoinPath({folder, "Microsoft", "Network", "Connections", "Pbk", "rasphone.pbk"}));
  }
  return out;
}

// Duplicates are judged on the lower-cased name but the original spelling is returned. Since the
// first form wins, the order of phonebooks() matters: "Office" in an earlier book hides "OFFICE"
// in a later one. A book that cannot be read is skipped and the others still count.
std::vector<std::string> rasVPNEntries() {
  std::vector<std::string> names;
  std::vector<std::string> seen;
  for (const auto& book : phonebooks()) {
    auto entries = platform::RasEnumEntries(book);
    if (!entries) continue;
    for (const std::string& entry : *entries) {
      std::string name = text::TrimSpace(entry);
      if (name.empty()) continue;
      std::string lower = text::ToLower(name);
      if (std::find(seen.begin(), seen.end(), lower) != seen.end()) continue;
      seen.push_back(std::move(lower));
      names.push_back(std::move(name));
    }
  }
  return names;
}

// The profile's active connection (tier 1).
std::optional<platform::RasConnection> rasConnection(std::string_view name) {
  auto connections = platform::RasEnumConnections(kMaxRasConnections);
  if (!connections) return std::nullopt;
  for (platform::RasConnection& c : *connections) {
    if (text::EqualFold(c.entryName, name)) return std::move(c);
  }
  return std::nullopt;
}

// Whether the rasdial listing names the profile (tier 2).
bool rasdialProfileConnected(std::string_view name) {
  const std::string k = key(name);
  if (k.empty()) return false;
  {
    std::lock_guard lock(rasdialStatusMu);
    if (fresh(rasdialStatusAt, kRasdialCacheAge)) {
      auto it = rasdialProfiles.find(k);
      // Being in the map is not enough, because rememberRasdialProfile can store a false flag.
      return it != rasdialProfiles.end() && it->second;
    }
  }
  // A failure or time-out is no reason to throw away what was listed.
  winutil::RunOutput run = runRasdial({}, kRasdialListLimit);
  std::map<std::string, bool> profiles = detail::parseRasdialListing(run.output);
  // The lock was released while rasdial ran, so two callers that both found the cache stale may
  // each list; the later result replaces the earlier one.
  std::lock_guard lock(rasdialStatusMu);
  rasdialProfiles = std::move(profiles);
  rasdialStatusAt = clock::Now();
  auto it = rasdialProfiles.find(k);
  return it != rasdialProfiles.end() && it->second;
}

void cacheVerifiedVPNStatus(const std::string& name, std::string_view status) {
  std::lock_guard lock(verifiedStatusMu);
  verifiedStatus = VerifiedEntry{name, std::string(status), clock::Now()};
}

// The first line of a script's trimmed answer, trimmed.
std::string firstLine(std::string_view output) {
  const std::string trimmed = text::TrimSpace(output);
  // Without a newline, find gives npos and substr keeps the whole text. The second trim removes
  // what is left at the end of the line, such as a carriage return.
  return text::TrimSpace(std::string_view(trimmed).substr(0, trimmed.find('\n')));
}

// A decimal interface index above 0, else 0.
int parseIndex(std::string_view s) {
  int value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The end check rejects trailing text, so "12" gives 12 but "12 x" gives 0. Empty text and
  // values too large for int set ec, and "-3" parses but fails the range test.
  if (ec != std::errc() || end != s.data() + s.size() || value <= 0) return 0;
  return value;
}

// The byte counters of the profile's active connection, widened.
std::optional<vpnTrafficCounters> rasConnBytes(std::string_view name) {
  auto conn = rasConnection(name);
  if (!conn) return std::nullopt;
  auto stats = platform::RasGetConnectionStatistics(conn->handle);
  if (!stats) return std::nullopt;
  return vpnTrafficCounters{stats->bytesSent, stats->bytesReceived};
}

std::optional<uint64_t> connectionLuid(std::string_view name) {
  auto conn = rasConnection(name);
  // A zero LUID is treated as no interface, so it is never handed on for conversion.
  if (!conn || conn->interfaceLuid == 0) return std::nullopt;
  return conn->interfaceLuid;
}

}  // namespace

std::vector<std::string> VPNList() {
  std::vector<std::string> names = rasVPNEntries();
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return text::ToLower(a) < text::ToLower(b);
  });
  return names;
}

std::string VPNStatus(std::string_view input) {
  const std::string name = text::TrimSpace(input);
  if (name.empty()) return std::string(kStatusUnknown);
  if (rasConnection(name)) {
    rememberRasdialProfile(name, true);
    return std::string(kStatusConnected);
  }
  return std::string(rasdialProfileConnected(name) ? kStatusConnected : kStatusDisconnected);
}

std::string VPNStatusVerified(std::string_view input) {
  const std::string name = text::TrimSpace(input);
  if (!validateVPNProfileName(name)) return std::string(kStatusUnknown);
  // The fast tiers run before the cache is consulted, so a cached "disconnected" cannot hide a
  // connection they already see.
  if (VPNStatus(name) == kStatusConnected) {
    cacheVerifiedVPNStatus(name, kStatusConnected);
    return std::string(kStatusConnected);
  }
  {
    std::lock_guard lock(verifiedStatusMu);
    if (verifiedStatus.name == name && fresh(verifiedStatus.at, kVerifiedCacheAge)) {
      return verifiedStatus.status;
    }
  }
  ScriptRun run = pwsh(vpnStatusScript(name));
  if (!run.status) {
    // The failure is cached too, so repeated reads within 6 seconds do not start the script again
    // each time.
    cacheVerifiedVPNStatus(name, kStatusUnknown);
    return std::string(kStatusUnknown);
  }
  const std::string answer = text::ToLower(text::TrimSpace(run.output));
  std::string status;
  if (answer == kStatusConnected) {
    // Detection is a second script run, made only when the first did not answer "connected". An
    // index above 0 overrides even an explicit "disconnected"; with no interface, any answer other
    // than "disconnected" becomes "unknown".
    status = kStatusConnected;
  } else if (detectVPNInterfaceIndex(name) > 0) {
    rememberRasdialProfile(name, true);
    status = kStatusConnected;
  } else {
    status = answer == kStatusDisconnected ? kStatusDisconnected : kStatusUnknown;
  }
  cacheVerifiedVPNStatus(name, status);
  return status;
}

void invalidateVerifiedVPNStatus(std::string_view input) {
  const std::string name = text::TrimSpace(input);
  // This runs before the lock is taken, so verifiedStatusMu is not held during the call into the
  // plane cache.
  invalidatePlaneState(name);
  std::lock_guard lock(verifiedStatusMu);
  // The slot is reset whichever name it held. The rasdial listing cache is left alone, so a fresh
  // "connected" flag there still answers the next verified read; invalidateRasdialStatus drops
  // that.
  verifiedStatus = VerifiedEntry{name, std::string(kStatusUnknown), std::nullopt};
}

void rememberRasdialProfile(std::string_view name, bool connected) {
  const std::string k = key(name);
  if (k.empty()) return;
  std::lock_guard lock(rasdialStatusMu);
  rasdialProfiles[k] = connected;
  // One timestamp covers the whole map, so after this a name missing from it reads as not
  // connected for up to 30 seconds without a new listing.
  rasdialStatusAt = clock::Now();
}

void invalidateRasdialStatus() {
  std::lock_guard lock(rasdialStatusMu);
  rasdialProfiles.clear();
  rasdialStatusAt.reset();
}

std::string vpnConnScope(std::string_view input) {
  const std::string name = text::TrimSpace(input);
  if (!validateVPNProfileName(name)) return "";
  ScriptRun run = pwsh(vpnScopeScript(name));
  // Empty output means no all-users profile was found; an invalid name or a failed script gives
  // the same empty result.
  if (!run.status || text::TrimSpace(run.output).empty()) return "";
  return std::string(kAllUserScope);
}

int detectVPNInterfaceIndex(std::string_view input) {
  const std::string name = text::TrimSpace(input);
  if (!validateVPNProfileName(name)) return 0;
  ScriptRun run = pwsh(vpnInterfaceIndexScript(name));
  if (!run.status) return 0;
  return parseIndex(firstLine(run.output));
}

std::string detectVPNInterfaceAlias(std::string_view input) {
  const std::string name = text::TrimSpace(input);
  if (!validateVPNProfileName(name)) return "";
  ScriptRun run = pwsh(vpnInterfaceAliasScript(name));
  if (!run.status) return "";
  return firstLine(run.output);
}

int rasInterfaceIndex(std::string_view name) {
  auto luid = connectionLuid(name);
  if (!luid) return 0;
  auto index = platform::ConvertInterfaceLuidToIndex(*luid);
  // Indexes arrive unsigned, and one above INT32_MAX would not fit the int returned, so it counts
  // as none, like 0.
  if (!index || *index == 0 || *index > static_cast<uint32_t>(INT32_MAX)) return 0;
  return static_cast<int>(*index);
}

std::string rasInterfaceAlias(std::string_view name) {
  auto luid = connectionLuid(name);
  if (!luid) return "";
  auto alias = platform::ConvertInterfaceLuidToAlias(*luid);
  return alias ? *alias : std::string();
}

std::string ActiveInterface(std::string_view input) {
  const std::string name = text::TrimSpace(input);
  if (name.empty()) return "";
  std::string alias = text::TrimSpace(rasInterfaceAlias(name));
  if (!alias.empty()) return alias;
  // The status check comes first so that the detection script is not started for a profile that is
  // down.
  if (VPNStatus(name) == kStatusConnected) return detectVPNInterfaceAlias(name);
  return "";
}

vpnTrafficCounters VPNTraffic(std::string_view name) {
  const std::string k = key(name);
  if (k.empty()) return {};
  // The counters are read before the lock is taken, and a successful read overwrites the sample
  // even if the numbers are lower than before.
  if (auto counters = rasConnBytes(text::TrimSpace(name))) {
    std::unique_lock lock(trafficMu);
    trafficSamples[k] = *counters;
    return *counters;
  }
  std::shared_lock lock(trafficMu);
  // find is used rather than operator[], which would insert an entry for an unknown name while
  // only the shared lock is held.
  auto it = trafficSamples.find(k);
  return it != trafficSamples.end() ? it->second : vpnTrafficCounters{};
}

void clearVPNTrafficSample(std::string_view name) {
  const std::string k = key(name);
  std::unique_lock lock(trafficMu);
  trafficSamples.erase(k);
}

namespace detail {

std::map<std::string, bool> parseRasdialListing(std::string_view output) {
  // Decoding has to come before lower-casing, so that Cyrillic names are folded as text and match
  // key().
  const std::string listing = text::DecodeCP866(output);
  std::map<std::string, bool> profiles;
  for (const std::string& rawLine : text::Split(listing, "\n")) {
    std::string line;
    for (char c : rawLine) {
      if (c != '\r') line += c;
    }
    line = text::TrimSpace(line);
    // A line made up only of "-" and "=", such as "-----", is dropped, while "- Office" is kept
    // because it holds other characters.
    if (line.empty() || line.find_first_not_of("-=") == std::string::npos) continue;
    profiles[text::ToLower(line)] = true;
  }
  return profiles;
}

void ResetStatusCachesForTest() {
  invalidateRasdialStatus();
  {
    std::lock_guard lock(verifiedStatusMu);
    verifiedStatus = VerifiedEntry{};
  }
  std::unique_lock lock(trafficMu);
  trafficSamples.clear();
}

}  // namespace detail

}  // namespace velmora::corp
