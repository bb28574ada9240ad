#include "api/subscription_endpoints.h"

#include <utility>

#include "api/helpers.h"
#include "config/subscription.h"
#include "xray/subscription.h"

namespace velmora::api {

namespace {

// The record's empty and zero values are left out, its address is decrypted.
struct SubReply {
  config::SubInfo sub;
};
VELMORA_JSON(SubReply, F("sub", &SubReply::sub))

struct SubRefreshReply {
  bool ok = false;
  config::SubInfo sub;
};
VELMORA_JSON(SubRefreshReply, F("ok", &SubRefreshReply::ok), F("sub", &SubRefreshReply::sub))

void handleSubscription(const Request&, Reply& reply) {
  writeJSON(reply, 200, SubReply{config::GetSubInfo()});
}

void handleSubRefresh(const Request&, Reply& reply) {
  xray::RefreshResult refreshed = xray::RefreshSubscription();
  writeJSON(reply, 200, SubRefreshReply{refreshed.status.has_value(), std::move(refreshed.sub)});
}

void handleSubDelete(const Request&, Reply& reply) {
  if (auto saved = config::SaveSubInfo(config::SubInfo{}); !saved) {
    writeJSON(reply, 200,
              json::Value{{"ok", false}, {"msg", "не удалось удалить подписку: " + errStr(saved)}});
    return;
  }
  writeJSON(reply, 200, json::Value{{"ok", true}});
}

}  // namespace

void AddSubscriptionRoutes(RouteTable& table) {
  AddRoute(table, "/api/subscription", handleSubscription);
  AddRoute(table, "/api/subscription_refresh", handleSubRefresh);
  AddRoute(table, "/api/subscription_delete", handleSubDelete);
}

}  // namespace velmora::api
