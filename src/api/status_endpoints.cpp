#include "api/status_endpoints.h"

#include <cstdint>
#include <string>
#include <vector>

#include "api/exit_ip.h"
#include "api/helpers.h"
#include "api/profiles.h"
#include "config/active.h"
#include "config/app_settings.h"
#include "config/corp.h"
#include "config/countries.h"
#include "config/routes.h"
#include "config/server.h"
#include "corp/status.h"
#include "gateway/forwarder.h"
#include "gateway/lan.h"
#include "monitor/state.h"
#include "proxy/system_proxy.h"
#include "session/corp_status.h"
#include "session/share_runtime.h"
#include "xray/probe.h"
#include "xray/supervisor.h"
#include "xray/traffic.h"

namespace velmora::api {

namespace {

// The /api/status reply; its keys in ascending byte order, as every reply of
// the control API writes them.
struct StatusReply {
  int active = -1;
  std::string active_display_name;
  std::string active_name;
  std::string active_probe_error;
  std::string active_probe_state = "unknown";
  int64_t active_rtt_ms = -1;
  bool bypass_paused = false;
  bool corp_connected = false;
  std::string direct_ip;
  int process_block_routes_count = 0;
  int process_bypass_routes_count = 0;
  int process_corp_routes_count = 0;
  int process_home_routes_count = 0;
  int process_routes_count = 0;
  std::string proxy_ip;
  std::string service;
  config::AppSettings settings;
  bool share = false;
  bool share_active = false;
  std::string share_adapter;
  std::vector<std::string> share_devices;
  std::string share_error;
  std::vector<std::string> share_forwarded;
  bool share_pending = false;
  std::string share_state;
  bool sys_proxy = false;
  std::string sys_proxy_server;
  bool tun = false;
  bool xray_found = false;
  std::string xray_path;
};
VELMORA_JSON(StatusReply, F("active", &StatusReply::active),
             F("active_display_name", &StatusReply::active_display_name),
             F("active_name", &StatusReply::active_name),
             F("active_probe_error", &StatusReply::active_probe_error),
             F("active_probe_state", &StatusReply::active_probe_state),
             F("active_rtt_ms", &StatusReply::active_rtt_ms),
             F("bypass_paused", &StatusReply::bypass_paused),
             F("corp_connected", &StatusReply::corp_connected),
             F("direct_ip", &StatusReply::direct_ip),
             F("process_block_routes_count", &StatusReply::process_block_routes_count),
             F("process_bypass_routes_count", &StatusReply::process_bypass_routes_count),
             F("process_corp_routes_count", &StatusReply::process_corp_routes_count),
             F("process_home_routes_count", &StatusReply::process_home_routes_count),
             F("process_routes_count", &StatusReply::process_routes_count),
             F("proxy_ip", &StatusReply::proxy_ip), F("service", &StatusReply::service),
             F("settings", &StatusReply::settings), F("share", &StatusReply::share),
             F("share_active", &StatusReply::share_active),
             F("share_adapter", &StatusReply::share_adapter),
             F("share_devices", &StatusReply::share_devices),
             F("share_error", &StatusReply::share_error),
             F("share_forwarded", &StatusReply::share_forwarded),
             F("share_pending", &StatusReply::share_pending),
             F("share_state", &StatusReply::share_state), F("sys_proxy", &StatusReply::sys_proxy),
             F("sys_proxy_server", &StatusReply::sys_proxy_server), F("tun", &StatusReply::tun),
             F("xray_found", &StatusReply::xray_found), F("xray_path", &StatusReply::xray_path))

// Fresh reads on every call, in a fixed order; the endpoint takes no lock of
// its own, so it may see a switch half-way (the core state and the stored
// index are read apart).
StatusReply buildStatus() {
  StatusReply out;
  const auto servers = config::ServersView();
  out.active = config::GetActiveIndex();
  if (const config::Server* profile = profileAt(*servers, out.active)) {
    out.active_name = profile->name;
    out.active_display_name = config::DisplayServerName(profile->name, profileCountry(*profile));
    xray::ProbeResult probe;
    if (xray::CachedProbe(*profile, probe)) out.active_rtt_ms = probe.rtt_ms;
    const xray::ProfileProbeStatus probeStatus = xray::ProbeStatusFor(*profile);
    out.active_probe_state = probeStatus.state;
    out.active_probe_error = probeStatus.error;
  }

  const proxy::SystemProxy systemProxy = proxy::Get();
  out.sys_proxy = systemProxy.enabled;
  out.sys_proxy_server = systemProxy.server;

  out.service = xray::CoreStatus();
  const bool coreActive = out.service == "active";
  const ExitIPs exit = getCachedIPs(coreActive);
  out.direct_ip = exit.direct;
  out.proxy_ip = exit.proxy;

  out.settings = config::GetAppSettings();
  out.tun = out.settings.tun_mode;

  const session::LiveShareRuntime live =
      session::currentShareRuntime(out.settings.share_mode, out.service);
  const session::ShareRuntime& share = live.runtime;
  out.share_error = live.errorText;
  out.share = share.share;
  out.share_active = share.active;
  out.share_pending = share.pending;
  out.share_state = share.state;

  const std::vector<config::ProcessRoute> routes = config::GetProcessRoutes();
  out.process_routes_count = static_cast<int>(routes.size());
  for (const config::ProcessRoute& route : routes) {
    if (route.route == "home") ++out.process_home_routes_count;
    if (route.route == "bypass") ++out.process_bypass_routes_count;
    if (route.route == "corp") ++out.process_corp_routes_count;
    if (route.route == "block") ++out.process_block_routes_count;
  }

  if (out.share_active) {
    gateway::Diagnostics diagnostics = gateway::GetDiagnostics();
    out.share_adapter = std::move(diagnostics.adapter);
    out.share_devices = std::move(diagnostics.devices);
    out.share_forwarded = std::move(diagnostics.forwarded);
  }

  out.bypass_paused = monitor::IsBypassPaused();
  out.corp_connected = session::corpConnectedStatus();
  out.xray_found = xray::XrayFound();
  out.xray_path = xray::XrayBinPath();
  return out;
}

void handleStatus(const Request&, Reply& reply) {
  writeJSON(reply, 200, buildStatus());
}

json::Value counters(int64_t up, int64_t down) {
  return json::Value{{"uplink", up}, {"downlink", down}};
}

void handleTraffic(const Request&, Reply& reply) {
  if (xray::CoreStatus() != "active") {
    writeJSON(reply, 200, json::Value{{"uplink", 0}, {"downlink", 0}, {"ready", false}});
    return;
  }
  const xray::TrafficCounters traffic = xray::GetTraffic();
  json::Value out{
      {"server", counters(traffic.proxyUp, traffic.proxyDown)},
      {"direct", counters(traffic.directUp, traffic.directDown)},
      {"uplink", traffic.proxyUp + traffic.directUp},
      {"downlink", traffic.proxyDown + traffic.directDown},
      {"ready", xray::TrafficReady()},
  };
  // The corporate bytes are shown beside the tunnel's, never added to them.
  const config::Corp corp = config::GetCorp();
  if (corp.enabled && !corp.vpn_name.empty() && session::cachedCorpConnected(corp.vpn_name)) {
    const corp::vpnTrafficCounters vpn = corp::VPNTraffic(corp.vpn_name);
    out["corp"] = counters(vpn.up, vpn.down);
  }
  writeJSON(reply, 200, out);
}

void handleLanIP(const Request&, Reply& reply) {
  writeJSON(reply, 200, json::Value{{"ip", gateway::LocalNetworkInfo().ip}});
}

}  // namespace

void AddStatusRoutes(RouteTable& table) {
  AddRoute(table, "/api/status", handleStatus);
  AddRoute(table, "/api/traffic", handleTraffic);
  AddRoute(table, "/api/lan_ip", handleLanIP);
}

}  // namespace velmora::api
