/*
 * Answers the server page's requests: the stored profiles with the active index, the country list,
 * a bulk import from text and a live probe of one profile. Handlers fill a reply structure or a
 * JSON value and write it with status 200, so a failed probe shows in its ok field and not in the
 * status. Listing takes measurements only from the probe cache, while the probe request measures
 * anew. AddServersRoutes puts the handlers into the route table, which is how requests reach them.
 */
#include "api/servers_endpoints.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/helpers.h"
#include "api/profiles.h"
#include "config/active.h"
#include "config/countries.h"
#include "config/server.h"
#include "xray/import.h"
#include "xray/probe.h"

namespace velmora::api {

namespace {

// One profile of /api/servers: no credential of it (uuid, username, password,
// quic_key) is ever part of a reply. Keys in ascending byte order.
struct ServerView {
  std::string address;
  // Worked out by profileCountry, not copied from a profile field.
  std::string cc;
  std::string display_name;
  std::optional<std::string> exit_ip;  // only with a probe result of the last 90 minutes
  std::string flow;
  std::string fp;
  std::string name;
  std::string pbk;
  int port = 0;
  std::string protocol;
  std::optional<int64_t> rtt_ms;  // likewise
  std::string security;
  std::string sid;
  std::string sni;
  std::string type;
};
// Pairs each key with its member in the order of the structure. A new field has to be entered here
// too, and credentials must stay out of both.
VELMORA_JSON(ServerView, F("address", &ServerView::address), F("cc", &ServerView::cc),
             F("display_name", &ServerView::display_name), Opt("exit_ip", &ServerView::exit_ip),
             F("flow", &ServerView::flow), F("fp", &ServerView::fp), F("name", &ServerView::name),
             F("pbk", &ServerView::pbk), F("port", &ServerView::port),
             F("protocol", &ServerView::protocol), Opt("rtt_ms", &ServerView::rtt_ms),
             F("security", &ServerView::security), F("sid", &ServerView::sid),
             F("sni", &ServerView::sni), F("type", &ServerView::type))

struct ServersReply {
  // Holds -1 until the handler puts the stored index in.
  int active = -1;
  std::vector<ServerView> servers;
};
VELMORA_JSON(ServersReply, F("active", &ServersReply::active), F("servers", &ServersReply::servers))

struct CountriesReply {
  std::vector<config::Country> countries;
};
VELMORA_JSON(CountriesReply, F("countries", &CountriesReply::countries))

struct ImportReply {
  int added = 0;
  std::vector<std::string> errors;
  int skipped = 0;
};
VELMORA_JSON(ImportReply, F("added", &ImportReply::added), F("errors", &ImportReply::errors),
             F("skipped", &ImportReply::skipped))

ServerView viewOf(const config::Server& profile) {
  ServerView view{
      .address = profile.address,
      .cc = profileCountry(profile),
      .flow = profile.flow,
      .fp = profile.fp,
      .name = profile.name,
      .pbk = profile.pbk,
      .port = profile.port,
      .protocol = normalizedServerProtocol(profile.protocol),
      .security = profile.security,
      .sid = profile.sid,
      .sni = profile.sni,
      .type = profile.type,
  };
  // Set after the initializer because it needs the country code already worked out in view.cc.
  view.display_name = config::DisplayServerName(profile.name, view.cc);
  xray::ProbeResult probe;
  // Without a cached result both optional members stay empty; nothing is measured here, so listing
  // does not wait for probes.
  if (xray::CachedProbe(profile, probe)) {
    view.rtt_ms = probe.rtt_ms;
    view.exit_ip = probe.exit_ip;
  }
  return view;
}

void handleServers(const Request&, Reply& reply) {
  ServersReply out;
  const auto servers = config::ServersView();
  out.active = config::GetActiveIndex();
  out.servers.reserve(servers->size());
  for (const config::Server& profile : *servers) out.servers.push_back(viewOf(profile));
  writeJSON(reply, 200, out);
}

void handleCountries(const Request&, Reply& reply) {
  writeJSON(reply, 200, CountriesReply{config::Countries()});
}

void handleImport(const Request& request, Reply& reply) {
  // The import holds the profile-list lock for its read-modify-write itself.
  xray::ImportResult result = xray::ImportBulk(str(readBody(request), "text"));
  // The values are matched by position, so their order must follow the members of ImportReply; the
  // import's messages become errors.
  writeJSON(reply, 200, ImportReply{result.added, std::move(result.messages), result.skipped});
}

void handlePingReal(const Request& request, Reply& reply) {
  // A request without an index yields -1, which is passed on to the probe like any other number.
  const int index = toInt(readBody(request), "index", -1);
  auto probe = xray::ProbeServerLive(index);
  if (!probe) {
    // Failure keeps the ping key with -1, a value distinct from a measured time, and leaves out
    // exit_ip and measured_at.
    writeJSON(reply, 200, json::Value{{"ok", false}, {"msg", errStr(probe)}, {"ping", -1}});
    return;
  }
  writeJSON(reply, 200,
            json::Value{{"ok", true},
                        {"exit_ip", probe->exit_ip},
                        {"ping", probe->rtt_ms},
                        {"measured_at", probe->measured_at}});
}

}  // namespace

void AddServersRoutes(RouteTable& table) {
  AddRoute(table, "/api/servers", handleServers);
  AddRoute(table, "/api/countries", handleCountries);
  AddRoute(table, "/api/import", handleImport);
  AddRoute(table, "/api/ping_real", handlePingReal);
}

}  // namespace velmora::api
