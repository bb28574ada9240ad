#include "api/sharing_endpoints.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/exit_ip.h"
#include "api/helpers.h"
#include "api/keep_corp.h"
#include "common/ip.h"
#include "common/text.h"
#include "config/active.h"
#include "config/app_settings.h"
#include "config/corp.h"
#include "config/ports.h"
#include "config/server.h"
#include "corp/plane.h"
#include "corp/tun_bypass.h"
#include "gateway/forwarder.h"
#include "gateway/lan.h"
#include "proxy/quic_block.h"
#include "proxy/system_proxy.h"
#include "routes/routing.h"
#include "session/apply.h"
#include "session/corp_status.h"
#include "session/network_change.h"
#include "session/share_runtime.h"
#include "xray/supervisor.h"

namespace velmora::api {

namespace {

// Texts shown to the user.
constexpr std::string_view kConnectFirst = "сначала включите подключение";
constexpr std::string_view kGatewayStartFailed = "не удалось запустить gateway: ";
constexpr std::string_view kShareStateNotSaved =
    "раздача остановлена: не удалось сохранить её состояние: ";
constexpr std::string_view kShareOffNotSaved =
    "раздача выключена, но не удалось сохранить её состояние: ";
constexpr std::string_view kTunSaveFailed = "не удалось сохранить состояние Smart PC: ";
constexpr std::string_view kTunApplyFailed = "не удалось применить TUN: ";
constexpr std::string_view kTunRestoreNotSaved = "; не удалось восстановить настройку: ";
constexpr std::string_view kTunPreviousStopped = "; предыдущее подключение остановлено: ";
constexpr std::string_view kTunSafeStateNotSaved =
    "; не удалось сохранить безопасное выключенное состояние: ";
constexpr std::string_view kBypassLeft =
    "режим выключен, но временный маршрут VPN будет очищен при следующем запуске: ";
constexpr std::string_view kCorpNeedsCheck =
    "Smart PC включён; корпоративный канал требует проверки: ";
constexpr std::string_view kNpcapInstallRunning = "установка Npcap уже выполняется";

// The resolver /api/share_info offers devices when the corporate VPN provides
// none: a well-known public one.
constexpr std::string_view kPublicDNS = "1.1.1.1";
// How old the corporate data-plane check that /api/share_info shows may be.
constexpr clock::Duration kSharePlaneMaxAge = std::chrono::seconds(12);

bool inRange(int index, size_t count) {
  return index >= 0 && static_cast<size_t>(index) < count;
}

json::Value modeReply(bool ok, bool running) {
  return json::Value{{"ok", ok}, {"running", running}};
}
json::Value modeFailure(bool running, std::string_view msg) {
  json::Value out = modeReply(false, running);
  out["msg"] = std::string(msg);
  return out;
}

// Stores a sharing failure where /api/status and /api/share_info show it, and
// answers it with sharing off.
json::Value shareFailure(std::string text) {
  session::setShareRuntimeError(text);
  return modeFailure(false, text);
}

Status saveShareMode(bool on) {
  return config::UpdateAppSettings([on](config::AppSettings& s) { s.share_mode = on; });
}

// The gateway instance, then the forwarder towards it, then share_mode; a step
// that fails undoes the ones before it.
json::Value startSharingLocked(int activeIndex) {
  if (auto started = xray::StartGateway(activeIndex, routes::EffectiveRouting()); !started) {
    return shareFailure(std::string(kGatewayStartFailed) + errStr(started.error()));
  }
  const gateway::Outcome forwarder =
      gateway::Enable(std::to_string(config::kGatewaySocksPort));
  if (!forwarder.ok) {
    xray::StopGateway();
    // "npcap_required" tells the page to offer the Npcap install.
    return shareFailure(forwarder.message);
  }
  if (auto saved = saveShareMode(true); !saved) {
    gateway::Disable();
    xray::StopGateway();
    return shareFailure(std::string(kShareStateNotSaved) + errStr(saved.error()));
  }
  session::setShareRuntimeError("");
  return modeReply(true, true);
}

json::Value stopSharingLocked() {
  gateway::Disable();
  xray::StopGateway();
  if (auto saved = saveShareMode(false); !saved) {
    return shareFailure(std::string(kShareOffNotSaved) + errStr(saved.error()));
  }
  return modeReply(true, false);
}

void handleTun(const Request& request, Reply& reply) {
  if (!isPost(request)) {
    writeJSON(reply, 200, json::Value{{"running", gateway::IsRunning()}});
    return;
  }
  const bool on = toBool(readBody(request), "on", false);
  if (!on) session::cancelPendingShareAutostart();
  session::RunNetworkChange([&] {
    const size_t count = config::ServersView()->size();
    const int active = config::GetActiveIndex();
    if (on) {
      const bool shareMode = config::GetAppSettings().share_mode;
      if (!inRange(active, count)) {
        writeJSON(reply, 200, modeFailure(shareMode, kNoActiveServer));
        return;
      }
      if (xray::CoreStatus() != "active") {
        writeJSON(reply, 200, modeFailure(shareMode, kConnectFirst));
        return;
      }
    }
    session::setShareRuntimeError("");
    writeJSON(reply, 200, on ? startSharingLocked(active) : stopSharingLocked());
  });
}

// ---- Smart PC ---------------------------------------------------------------------

Status saveTunMode(bool on) {
  return config::UpdateAppSettings([on](config::AppSettings& s) { s.tun_mode = on; });
}

// A re-apply that failed: back to the previous mode, or, when that cannot be
// done either, to the safe off state (core stopped, system proxy and QUIC
// block off, Smart PC off).
json::Value smartPCFailureLocked(const Error& failure, int active, bool previous, bool coreWasActive) {
  std::string text = std::string(kTunApplyFailed) + errStr(failure);
  bool reported = previous;
  const Status restoreSaved = saveTunMode(previous);
  Status restored = Ok();
  // A core that was stopped stays stopped: nothing ran that needs restoring.
  if (restoreSaved && coreWasActive) {
    restored = session::ApplyPrimary(active, routes::EffectiveRouting());
  }
  if (!restoreSaved || !restored) {
    (void)xray::Stop();
    (void)proxy::Set(false, "");
    (void)proxy::UnblockQUIC();
    const Status safe = saveTunMode(false);
    text += !restoreSaved ? std::string(kTunRestoreNotSaved) + errStr(restoreSaved.error())
                          : std::string(kTunPreviousStopped) + errStr(restored.error());
    if (!safe) text += std::string(kTunSafeStateNotSaved) + errStr(safe.error());
    reported = false;
  }
  if (!reported) (void)corp::RemoveTunBypass();
  return modeFailure(reported, text);
}

json::Value bypassLeftBehind(const Error& error) {
  json::Value out = modeReply(true, false);
  out["warning"] = std::string(kBypassLeft) + errStr(error);
  return out;
}

json::Value switchSmartPCLocked(bool on) {
  // Read under the mutex: a failover or a server change made while this
  // request waited has moved the active server.
  const size_t count = config::ServersView()->size();
  const int active = config::GetActiveIndex();
  const bool previous = config::GetAppSettings().tun_mode;
  if (on && !inRange(active, count)) return modeFailure(previous, kNoActiveServer);
  const bool coreActive = xray::CoreStatus() == "active";
  // Switching on while the core is stopped always goes on: it starts the core.
  if (on == previous && !(on && !coreActive)) return modeReply(true, previous);

  const config::Corp corp = config::GetCorp();
  const bool vpnUp = corpVPNConnected(corp);
  std::vector<std::string> warnings;
  bool bypassAdded = false;
  if (on && vpnUp) {
    if (auto pinned = corp::EnsureTunBypass(corp); !pinned) {
      warnings.push_back(errStr(pinned.error()));
    } else {
      bypassAdded = true;
    }
  }
  session::invalidateCorpStatus();
  if (auto saved = saveTunMode(on); !saved) {
    if (bypassAdded) (void)corp::RemoveTunBypass();
    return modeFailure(previous, std::string(kTunSaveFailed) + errStr(saved.error()));
  }

  if (!on && !coreActive) {
    if (auto removed = corp::RemoveTunBypass(); !removed) return bypassLeftBehind(removed.error());
    session::invalidateCorpStatus();
    ForceIPRefresh();
    return modeReply(true, false);
  }

  if (auto applied = session::ApplyPrimary(active, routes::EffectiveRouting()); !applied) {
    return smartPCFailureLocked(applied.error(), active, previous, coreActive);
  }
  if (vpnUp) {
    std::string restore = restoreCorpAfterCoreChange(true, corp);
    if (!restore.empty()) {
      warnings.push_back(std::move(restore));
    } else if (const corp::Outcome routes = corp::EnsureActiveRoutes(corp); !routes.ok) {
      warnings.push_back(routes.text);
    }
  }
  if (!on) {
    if (auto removed = corp::RemoveTunBypass(); !removed) return bypassLeftBehind(removed.error());
  }
  session::invalidateCorpStatus();
  ForceIPRefresh();
  json::Value out = modeReply(true, on);
  if (!warnings.empty()) out["warning"] = std::string(kCorpNeedsCheck) + text::Join(warnings, "; ");
  return out;
}

void handlePcTun(const Request& request, Reply& reply) {
  if (!isPost(request)) {
    writeJSON(reply, 200, json::Value{{"running", config::GetAppSettings().tun_mode}});
    return;
  }
  const bool on = toBool(readBody(request), "on", false);
  if (!on) session::cancelPendingNetworkAutostart();
  session::RunNetworkChange([&] { writeJSON(reply, 200, switchSmartPCLocked(on)); });
}

// Held while the Npcap installer runs, so that two requests never start two
// installers; a second request is answered at once instead of waiting.
std::mutex npcapInstallMu;

void handleNpcapInstall(const Request&, Reply& reply) {
  std::unique_lock installing(npcapInstallMu, std::try_to_lock);
  if (!installing.owns_lock()) {
    writeJSON(reply, 200, json::Value{{"ok", false}, {"msg", kNpcapInstallRunning}});
    return;
  }
  // No network-change lock: the installer asks the user its questions and may
  // take minutes.
  const gateway::Outcome installed = gateway::InstallNpcap();
  writeJSON(reply, 200, json::Value{{"ok", installed.ok}, {"msg", installed.message}});
}

// The resolver devices are told to use: the corporate one when the VPN's data
// plane is ready and it discovered an IPv4 resolver, else the public one.
std::string shareDNS(bool planeReady, const std::vector<std::string>& detected) {
  if (planeReady) {
    for (const std::string& entry : detected) {
      if (auto address = ip::ParseIPv4OrMapped(text::TrimSpace(entry))) {
        return ip::FormatIPv4(*address);
      }
    }
  }
  return std::string(kPublicDNS);
}

void handleShareInfo(const Request&, Reply& reply) {
  const config::AppSettings settings = config::GetAppSettings();
  const session::LiveShareRuntime live =
      session::currentShareRuntime(settings.share_mode, xray::CoreStatus());
  const session::ShareRuntime& share = live.runtime;

  gateway::ShareInfo network;
  if (share.share) network = gateway::ShareNetworkInfo();
  gateway::Diagnostics diagnostics;
  if (share.active) diagnostics = gateway::GetDiagnostics();

  const config::Corp corp = config::GetCorp();
  corp::PlaneState plane;
  if (corp.enabled && !text::TrimSpace(corp.vpn_name).empty()) {
    plane = corp::ActivePlaneCached(kSharePlaneMaxAge, corp);
  }

  writeJSON(reply, 200,
            json::Value{
                {"running", share.share},
                {"state", share.state},
                {"active", share.active},
                {"pending", share.pending},
                {"error", live.errorText},
                {"gateway_ip", network.gateway_ip},
                {"network", network.network},
                {"device_ip", network.device_ip},
                {"mask", network.mask},
                {"dns", shareDNS(plane.Ready, corp.detected_dns)},
                {"adapter", diagnostics.adapter},
                {"devices", diagnostics.devices},
                {"forwarded", diagnostics.forwarded},
                {"corp_plane_ready", plane.Ready},
                {"corp_plane_message", plane.Message},
                {"corp_interface_index", plane.InterfaceIndex},
                {"corp_interface_alias", plane.InterfaceAlias},
                {"corp_source_ipv4", plane.SourceIPv4},
            });
}

}  // namespace

void AddSharingRoutes(RouteTable& table) {
  AddRoute(table, "/api/tun", handleTun);
  AddRoute(table, "/api/share", handleTun);
  AddRoute(table, "/api/pc_tun", handlePcTun);
  AddRoute(table, "/api/npcap_install", handleNpcapInstall);
  AddRoute(table, "/api/share_info", handleShareInfo);
}

}  // namespace velmora::api
