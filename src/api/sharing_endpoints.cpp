#include "api/sharing_endpoints.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/helpers.h"
#include "common/ip.h"
#include "common/text.h"
#include "config/active.h"
#include "config/app_settings.h"
#include "config/corp.h"
#include "config/ports.h"
#include "config/server.h"
#include "corp/plane.h"
#include "gateway/forwarder.h"
#include "gateway/lan.h"
#include "routes/routing.h"
#include "session/network_change.h"
#include "session/share_runtime.h"
#include "xray/supervisor.h"

namespace velmora::api {

namespace {

// Texts shown to the user.
constexpr std::string_view kNoActiveServer = "нет активного сервера";
constexpr std::string_view kConnectFirst = "сначала включите подключение";
constexpr std::string_view kGatewayStartFailed = "не удалось запустить gateway: ";
constexpr std::string_view kShareStateNotSaved =
    "раздача остановлена: не удалось сохранить её состояние: ";
constexpr std::string_view kShareOffNotSaved =
    "раздача выключена, но не удалось сохранить её состояние: ";

// The resolver /api/share_info offers devices when the corporate VPN provides
// none: a well-known public one.
constexpr std::string_view kPublicDNS = "1.1.1.1";
// How old the corporate data-plane check that /api/share_info shows may be.
constexpr clock::Duration kSharePlaneMaxAge = std::chrono::seconds(12);

bool isPost(const Request& request) {
  return request.method == "POST";
}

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

void handleNpcapInstall(const Request&, Reply& reply) {
  // No lock: the installer asks the user its questions and may take minutes.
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
  AddRoute(table, "/api/npcap_install", handleNpcapInstall);
  AddRoute(table, "/api/share_info", handleShareInfo);
}

}  // namespace velmora::api
