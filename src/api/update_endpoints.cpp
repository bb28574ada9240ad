#include "api/update_endpoints.h"

#include <string>
#include <thread>

#include "api/helpers.h"
#include "api/hooks.h"
#include "updater/check.h"
#include "updater/install.h"

namespace velmora::api {

namespace {

struct AppInfoReply {
  std::string version;
  std::string site;
};
VELMORA_JSON(AppInfoReply, F("version", &AppInfoReply::version), F("site", &AppInfoReply::site))

void handleAppInfo(const Request&, Reply& reply) {
  writeJSON(reply, 200, AppInfoReply{appVersion(), kProductSite});
}

void handleCheckUpdate(const Request&, Reply& reply) {
  // The check's fields in their order, without the installer digest.
  json::OrderedValue tree = json::ToTree(updater::Check(appVersion()));
  tree.erase("sha256");
  writeJSON(reply, 200, tree);
}

// Answers at once; a second install while one runs is ignored by the worker,
// and the outcome is read through /api/update_progress.
void handleUpdateInstall(const Request&, Reply& reply) {
  updater::StartInstall(appVersion(), detail::updateQuitHandOff);
  writeJSON(reply, 200, json::Value{{"ok", true}});
}

void handleUpdateProgress(const Request&, Reply& reply) {
  writeJSON(reply, 200, updater::Progress());
}

}  // namespace

void AddUpdateRoutes(RouteTable& table) {
  AddRoute(table, "/api/app_info", handleAppInfo);
  AddRoute(table, "/api/check_update", handleCheckUpdate);
  AddRoute(table, "/api/update_install", handleUpdateInstall);
  AddRoute(table, "/api/update_progress", handleUpdateProgress);
}

namespace detail {

void updateQuitHandOff() {
  if (const auto quit = quitAppHook()) {
    quit();
    return;
  }
  if (const auto cleanup = cleanupNetworkHook()) cleanup();
  // The window's quit may wait for the install worker, which runs this hook, so
  // it is asked from a task of its own. The process ends with it.
  if (appContext()) std::thread(quitWindow).detach();
}

}  // namespace detail

}  // namespace velmora::api
