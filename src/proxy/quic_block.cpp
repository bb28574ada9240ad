#include "proxy/quic_block.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "common/log.h"
#include "common/text.h"
#include "config/active.h"
#include "winutil/process.h"

namespace velmora::proxy {
namespace {

constexpr auto kNetshLimit = std::chrono::seconds(2);

// Serialises the firewall commands of this process, so that the delete and
// add of one BlockQUIC never interleave with another BlockQUIC or an
// UnblockQUIC (two blocks at once would otherwise leave two rules).
std::mutex g_firewallMu;

// Runs netsh from System32 with `args`, hidden, within the time limit.
Status runNetsh(std::vector<std::string> args) {
  auto netsh = winutil::System32Program({"netsh.exe"});
  if (!netsh) return Fail(netsh.error());
  winutil::Cmd cmd = winutil::CommandContext(winutil::Context::WithTimeout(kNetshLimit),
                                             *std::move(netsh), std::move(args));
  return cmd.Run();
}

Status deleteRuleLocked(std::string_view name) {
  return runNetsh({"advfirewall", "firewall", "delete", "rule", "name=" + std::string(name)});
}

// The profile the core runs: the active one, or the first when the active
// index names none (the connect switch does the same); nullopt without
// profiles.
std::optional<config::Server> activeProfile() {
  std::vector<config::Server> servers = config::GetServers();
  if (servers.empty()) return std::nullopt;
  int index = config::GetActiveIndex();
  if (index < 0 || static_cast<size_t>(index) >= servers.size()) index = 0;
  return std::move(servers[static_cast<size_t>(index)]);
}

bool activeNeedsQUICPort() {
  auto profile = activeProfile();
  return profile && OwnTrafficIsUDP443(*profile);
}

}  // namespace

// Mirrors the core configuration builder: a Hysteria2 profile always gets the
// network "hysteria"; every other profile gets its normalised transport (TCP
// when none is given), and of those mKCP, QUIC and hysteria run over UDP.
bool OwnTrafficIsUDP443(const config::Server& profile) {
  if (profile.port != 443) return false;
  const std::string protocol = text::ToLower(text::TrimSpace(profile.protocol));
  if (protocol == "hysteria2" || protocol == "hy2" || protocol == "hysteria") return true;
  const std::string transport = text::ToLower(text::TrimSpace(profile.type));
  return transport == "kcp" || transport == "mkcp" || transport == "quic" ||
         transport == "hysteria" || transport == "hysteria2" || transport == "hy2";
}

std::string QUICBlockWarning() {
  return activeNeedsQUICPort() ? std::string(kQUICLeftUnblockedWarning) : std::string();
}

Status UnblockQUIC() {
  std::lock_guard lock(g_firewallMu);
  return deleteRuleLocked(kQUICRuleName);
}

Status BlockQUIC() {
  const bool leaveUnblocked = activeNeedsQUICPort();
  std::lock_guard lock(g_firewallMu);
  // Deleting first keeps the rule from ever existing twice, and takes away a
  // rule left from before when QUIC stays unblocked; deleting a rule that is
  // not there fails, which is expected here.
  (void)deleteRuleLocked(kQUICRuleName);
  if (leaveUnblocked) {
    log::Line("QUIC block skipped: the active profile's own traffic is UDP to port 443");
    return Ok();
  }
  return runNetsh({"advfirewall", "firewall", "add", "rule", "name=" + std::string(kQUICRuleName),
                   "dir=out", "action=block", "protocol=UDP", "remoteport=443", "enable=yes"});
}

Status DisableLANShare() {
  std::lock_guard lock(g_firewallMu);
  return deleteRuleLocked(kLANShareRuleName);
}

}  // namespace velmora::proxy
