/*
 * Answers the corporate VPN requests of the local API: reading the state, saving settings,
 * dialling, hanging up, applying routes and refreshing discovery. Save, connect, disconnect, apply
 * and discover first begin an operation and reply busy when they get none; its finish object must
 * be called with the outcome before the reply is written. Connect, disconnect, apply and discover
 * do their work in a `...Locked` function inside session::RunNetworkChange, while save enters it
 * only to rebuild the core's routing. The longer flows gather texts and problems in a Progress,
 * which decides between ready and degraded at the end.
 */
#include "api/corp_endpoints.h"

#include <chrono>
#include <string>
#include <vector>

#include "api/corp_operation.h"
#include "api/helpers.h"
#include "api/keep_corp.h"
#include "common/clock.h"
#include "common/text.h"
#include "config/corp.h"
#include "config/corp_validation.h"
#include "corp/dial.h"
#include "corp/discovery.h"
#include "corp/plane.h"
#include "corp/split_tunnel.h"
#include "corp/status.h"
#include "monitor/state.h"
#include "session/corp_status.h"
#include "session/network_change.h"
#include "xray/corp_bridge.h"
#include "xray/supervisor.h"

namespace velmora::api {

namespace {

using namespace std::chrono_literals;

// ---- Texts ------------------------------------------------------------------

// Phase messages.
constexpr std::string_view kSyncingNetwork = "Синхронизирую состояние сети";
constexpr std::string_view kRebuilding = "Обновляю маршрутизацию Velmora";
constexpr std::string_view kChecking = "Проверяю корпоративный VPN";
constexpr std::string_view kRepairingProfile = "Восстанавливаю пустой VPN-профиль";
constexpr std::string_view kPreparingProfile = "Готовлю корпоративные маршруты";
constexpr std::string_view kPreparingVelmora = "Обновляю маршрутизацию Velmora до подключения VPN";
constexpr std::string_view kConnecting = "Подключаю корпоративный VPN";
constexpr std::string_view kPreparingRoutes = "Проверяю корпоративный канал";
constexpr std::string_view kDiscovering = "Считываю параметры рабочей сети";
constexpr std::string_view kActivating = "Активирую корпоративные назначения";
constexpr std::string_view kStartingPlane = "Запускаю корпоративный канал";
constexpr std::string_view kVerifying = "Проверяю три независимых канала";
constexpr std::string_view kDisconnecting = "Отключаю корпоративный VPN";
constexpr std::string_view kAddingActiveRoutes = "Добавляю активные корпоративные маршруты";
constexpr std::string_view kSavingRoutes = "Сохраняю корпоративные назначения";
constexpr std::string_view kPersistingRoutes = "Сохраняю назначения для следующего подключения";
constexpr std::string_view kRefreshingPlane = "Обновляю корпоративный канал";

// Final messages.
constexpr std::string_view kSavedNotRouted = "Настройки сохранены, но маршрутизация не обновлена";
constexpr std::string_view kConnectDegraded = "VPN подключён, часть диагностики требует проверки";
constexpr std::string_view kApplyDegraded = "Корпоративный канал требует проверки";
constexpr std::string_view kDiscoverDegraded =
    "Параметры VPN обновлены, маршруты требуют проверки";

// Reply texts.
constexpr std::string_view kSaveFailed = "не удалось сохранить настройки: ";
constexpr std::string_view kRebuildFailed =
    "настройки сохранены, но маршрутизация пока не обновлена: ";
constexpr std::string_view kLiveVpnKept =
    "настройки сохранены; живой корпоративный VPN не перезапускался";
constexpr std::string_view kAlreadyDisconnected = "уже отключено";
constexpr std::string_view kDisconnected = "отключено";
constexpr std::string_view kStillConnected = "VPN всё ещё подключён";
constexpr std::string_view kNoProfile = "профиль не выбран";
constexpr std::string_view kRepairFailed = "не удалось восстановить пустой split-профиль: ";
constexpr std::string_view kRepaired = "восстановлен пустой split-профиль";
constexpr std::string_view kPrepareFailed =
    "не удалось подготовить независимый корпоративный канал: ";
constexpr std::string_view kPrepared = "маршрутизация обновлена до подключения VPN";
constexpr std::string_view kAlreadyConnected = "уже подключено";
constexpr std::string_view kConnected = "подключено";
constexpr std::string_view kDiscoveryChanged = "параметры рабочей сети обновлены";
constexpr std::string_view kFullTunnelHint =
    "VPN работает в full-tunnel; для адресных Corp-правил добавьте CIDR или внутренний узел";
constexpr std::string_view kNothingPublished =
    "VPN не опубликовал корпоративные подсети; добавьте CIDR или внутренний узел вручную";
constexpr std::string_view kPlaneNotReady = "корпоративный канал не готов: ";
constexpr std::string_view kBridgeFailed = "корпоративный канал Velmora не запустился: ";
constexpr std::string_view kBridgeReady = "корпоративный канал Velmora готов";
constexpr std::string_view kTelemetryLags = "Windows ещё обновляет телеметрию интерфейса";
constexpr std::string_view kHostsSaveFailed = "не удалось сохранить внутренние ресурсы: ";
constexpr std::string_view kRoutesSaved = "настройки сохранены";
constexpr std::string_view kParametersRead = "параметры VPN прочитаны";

// ---- Waits ------------------------------------------------------------------

// The first look whether the VPN is up already.
constexpr clock::Duration kFirstCheck = 1500ms;
// After hanging up a profile just put back to full tunnel.
constexpr clock::Duration kRepairPause = 900ms;
// A refused dial may still come up within this.
constexpr clock::Duration kRefusedDialSettle = 12s;
// A hang-up shows within this.
constexpr clock::Duration kHangUpSettle = 3s;

// Owned strings, since the same words are compared with status readings, assigned to status
// variables and placed in replies.
const std::string kConnectedWord(corp::kStatusConnected);
const std::string kDisconnectedWord(corp::kStatusDisconnected);

// What the steps of one operation collect: their texts and whether something
// needs checking.
struct Progress {
  // Kept in the order of the steps; joinCorpMessages turns them into the reply's `msg`.
  std::vector<std::string> messages;
  // Goes only from false to true, so a later good step cannot hide an earlier problem. A degraded
  // operation still replies `ok` true, but with `routing_ok` false.
  bool degraded = false;
  std::string warning;  // a discovery refresh kept only part of what it found

  void add(std::string_view text) { messages.emplace_back(text); }
  void problem(std::string_view text) {
    add(text);
    degraded = true;
  }
  // A route step: its text when it failed or said something; a failure needs
  // checking.
  void routes(const corp::Outcome& outcome) {
    if (!outcome.ok) {
      problem(outcome.text);
    } else {
      add(outcome.text);
    }
  }
  // Takes a refresh's settings and keeps its warning.
  config::Corp refreshed(CorpDiscoveryRefresh refresh) {
    // A refresh without a warning leaves an earlier one in place: connect may refresh twice, and
    // the first warning must survive a quiet second run.
    if (!refresh.warning.empty()) warning = std::move(refresh.warning);
    // The settings are moved out, so a caller that needs `failure` or `changed` has to read them
    // before handing the refresh over.
    return std::move(refresh.settings);
  }
  // The reply's `warning`, when there is one.
  void putWarning(CorpReply& keys) const {
    if (!warning.empty()) keys["warning"] = warning;
  }
};

// The data-plane check's keys of a reply.
void putCorpPlaneFields(CorpReply& keys, const corp::PlaneState& plane) {
  keys["corp_plane_ready"] = plane.Ready;
  keys["corp_plane_connected"] = plane.Connected;
  keys["corp_plane_message"] = plane.Message;
  keys["corp_interface_index"] = plane.InterfaceIndex;
  keys["corp_interface_alias"] = plane.InterfaceAlias;
  keys["corp_source_ipv4"] = plane.SourceIPv4;
  // Present only when routes are missing, so a reader of the reply has to treat an absent key as
  // an empty list.
  if (!plane.Missing.empty()) keys["corp_missing_routes"] = json::ToTree(plane.Missing);
}

// Ends the operation as failed with `text` and replies `ok` false with it as
// `msg`, plus `extra`.
void failWith(CorpOperationFinish& finish, Reply& reply, const std::string& text,
              CorpReply extra = {}) {
  // The operation ends first and the snapshot is written after it, the same order as on the
  // success paths. `ok` and `msg` are set last and so win over entries of the same name in
  // `extra`.
  finish(kCorpError, text);
  extra["ok"] = false;
  extra["msg"] = text;
  writeCorpSnapshot(reply, extra);
}

// Starts the bridge on a ready plane, else makes sure none runs: the bridge
// never stays up on a plane that is not ready.
void startOrStopBridge(const corp::PlaneState& plane, Progress& progress, bool announceSuccess) {
  // Neither failure here stops the caller: both become a problem in `progress`, so the request
  // still ends with `ok` true but degraded. Stopping comes before the report, so a bridge left
  // from an earlier plane is gone by the time the message is added.
  if (!plane.Ready) {
    xray::StopCorpBridge();
    progress.problem(std::string(kPlaneNotReady) + plane.Message);
    return;
  }
  // The bridge gets the source address from this very plane reading, so `plane` should be taken
  // after the last route step. With `announceSuccess` false a successful start adds no text.
  if (auto started = xray::StartCorpBridge(plane.SourceIPv4); !started) {
    progress.problem(std::string(kBridgeFailed) + started.error().message());
  } else if (announceSuccess) {
    progress.add(kBridgeReady);
  }
}

// ---- /api/corp, /api/corp_setup_task ----------------------------------------

void handleCorp(const Request&, Reply& reply) {
  // Begins no operation and takes no network mutex, so the state can be read while another request
  // is still working.
  writeCorpSnapshot(reply);
}

// Runs outside the operation and network-change machinery. A failed setup is still HTTP 200; the
// caller has to look at `ok`.
void handleCorpSetupTask(const Request&, Reply& reply) {
  const corp::Outcome outcome = corp::SetupTask();
  writeJSON(reply, 200, json::Value{{"ok", outcome.ok}, {"msg", outcome.text}});
}

// ---- /api/corp_save -----------------------------------------------------------

void handleCorpSave(const Request& request, Reply& reply) {
  auto finish = beginCorpOperation("save", "saving");
  if (!finish) {
    writeCorpBusy(reply);
    return;
  }
  // A body that is no object would save an empty record over the stored one.
  const std::optional<Body> body = readBodyObject(request);
  if (!body) {
    failWith(*finish, reply, bodyRefused(kSaveFailed, request));
    return;
  }
  config::Corp posted;
  if (const json::Value& value = field(*body, "corp"); value.is_object()) {
    // A wrong-typed field keeps its empty value; the rest is taken.
    (void)json::DecodeTree(value, posted);
  }

  // The posted record replaces the stored one in one locked read-modify-write,
  // keeping the stored password when none was posted and what discovery found,
  // which the page only shows. With discovery switched off what it found goes:
  // the page no longer shows it, and only the manual settings route.
  config::Corp before;
  // Tells a refused input from a failed write, since both make UpdateCorp return an error. A
  // refusal is shown as the validator worded it, while a write failure gets the kSaveFailed prefix
  // in the reply.
  std::optional<std::string> refusal;
  auto saved = config::UpdateCorp([&](config::Corp& stored) -> Status {
    // Copied inside the update, so the routing comparison further down is against exactly the
    // record being replaced, not one read earlier.
    before = stored;
    config::Corp next = posted;
    // An empty posted password means "unchanged". `pass` and `kept_pass` are carried over
    // together, so the two always come from the same record.
    if (next.pass.empty()) {
      next.pass = stored.pass;
      next.kept_pass = stored.kept_pass;
    }
    if (next.auto_discovery_disabled) {
      next.detected_subnets.clear();
      next.detected_dns.clear();
      next.detected_suffixes.clear();
    } else {
      next.detected_subnets = stored.detected_subnets;
      next.detected_dns = stored.detected_dns;
      next.detected_suffixes = stored.detected_suffixes;
    }
    // Kept in both branches: switching discovery off drops the findings but not the time they were
    // made.
    next.discovered_at = stored.discovered_at;
    // Validation sees the merged record, carried-over fields included, and what it returns is what
    // gets stored. On a refusal `stored` is not assigned.
    auto valid = config::ValidateCorpInput(next);
    if (!valid) {
      refusal = valid.error().message();
      return Fail(valid.error());
    }
    stored = std::move(*valid);
    return Ok();
  });
  // Must come before the `saved` check: a refusal also leaves `saved` as an error and would
  // otherwise be reported as a failed write.
  if (refusal) {
    failWith(*finish, reply, *refusal);
    return;
  }
  if (!saved) {
    const std::string cause = saved.error().message();
    (*finish)(kCorpError, cause);
    writeCorpSnapshot(reply, {{"ok", false}, {"msg", std::string(kSaveFailed) + cause}});
    return;
  }

  // Without a profile there is nothing to dial again, so a pending recovery is cancelled and the
  // monitor is told that no connection is wanted.
  if (saved->vpn_name.empty()) {
    cancelCorpTransitionRecovery();
    monitor::SetCorpDesiredConnected(false);
  }

  const auto coreActive = [] { return xray::CoreStatus() == "active"; };
  // Only a running core has routing to renew; with it stopped the save is complete as it is.
  // Switching the corporate part off counts even if corpRoutingChanged sees no difference:
  // `enabled` going from true to false is enough, while false to true depends on that comparison.
  const bool rebuildNeeded = coreActive() && (corpRoutingChanged(before, *saved) ||
                                              (before.enabled && !saved->enabled));
  CorpReply keys{{"ok", true}, {"routing_ok", true}};
  if (rebuildNeeded) {
    // The empty-name test comes first so that no status is asked for a profile that does not
    // exist. With the VPN up the rebuild is skipped and the reply keeps `ok` and `routing_ok`
    // true, with a warning that says so.
    const bool live = !saved->vpn_name.empty() &&
                      corp::VPNStatusVerified(saved->vpn_name) == corp::kStatusConnected;
    if (live) {
      keys["warning"] = std::string(kLiveVpnKept);
    } else {
      setCorpOperationPhase("rebuilding", std::string(kRebuilding));
      // Stays Ok when the core turns out to be stopped inside the lock, so that case ends as a
      // plain successful save.
      Status rebuilt = Ok();
      session::RunNetworkChange([&] {
        // The core may have been stopped while this save waited for the
        // mutex; rebuilding then would start it again.
        if (coreActive()) rebuilt = rebuildActiveFullKeepingCorpLocked();
      });
      // The record is already stored at this point and is not rolled back; `ok` false here speaks
      // of the routing alone, which is why the operation ends degraded and not as an error.
      if (!rebuilt) {
        (*finish)(kCorpDegraded, std::string(kSavedNotRouted));
        writeCorpSnapshot(reply, {{"ok", false},
                                  {"routing_ok", false},
                                  {"msg", std::string(kRebuildFailed) + rebuilt.error().message()}});
        return;
      }
    }
  }
  (*finish)(kCorpReady);
  writeCorpSnapshot(reply, keys);
}

// ---- /api/corp_disconnect ---------------------------------------------------

void disconnectLocked(CorpOperationFinish& finish, const std::string& name, Reply& reply) {
  // Hangs up `name` with the network mutex held. The bridge goes first, before the status is even
  // looked at, so it is also stopped when the VPN turns out to be down already or no profile is
  // set.
  session::AssertNetworkChangeHeld();
  xray::StopCorpBridge();
  setCorpOperationPhase("disconnecting", std::string(kDisconnecting));
  if (name.empty() ||
      session::waitForCorpStatus(name, kDisconnectedWord, clock::Duration::zero()) ==
          kDisconnectedWord) {
    finish(kCorpReady);
    writeCorpSnapshot(reply, {{"ok", true},
                              {"msg", std::string(kAlreadyDisconnected)},
                              {"vpn_status", kDisconnectedWord},
                              {"already_disconnected", true},
                              {"routing_ok", true}});
    return;
  }
  const corp::Outcome hangUp = corp::VPNDisconnect(name);
  // Drops the remembered status, so that the wait below does not judge the hang-up by a reading
  // taken before it.
  session::invalidateCorpStatus();
  const std::string status = session::waitForCorpStatus(name, kDisconnectedWord, kHangUpSettle);

  bool success = false;
  std::string msg;
  std::string vpnStatus = status;
  // An accepted hang-up is believed unless the VPN is still seen connected: an unknown status
  // after 3 s counts as success and is reported as disconnected. A refused one needs proof:
  // unknown then means failure with the hang-up's own text, and only a disconnected reading turns
  // it into success.
  if (hangUp.ok) {
    success = status != kConnectedWord;
    msg = success ? std::string(kDisconnected) : std::string(kStillConnected);
    if (success) vpnStatus = kDisconnectedWord;
  } else {
    success = status == kDisconnectedWord;
    msg = success ? std::string(kDisconnected) : hangUp.text;
  }
  if (success) {
    finish(kCorpReady);
  } else {
    finish(kCorpError, msg);
  }
  writeCorpSnapshot(reply, {{"ok", success},
                            {"routing_ok", success},
                            {"msg", msg},
                            {"vpn_status", vpnStatus}});
}

void handleCorpDisconnect(const Request&, Reply& reply) {
  auto finish = beginCorpOperation("disconnect", "disconnecting");
  if (!finish) {
    writeCorpBusy(reply);
    return;
  }
  // Recovery and the wanted state are settled before waiting for the network mutex, so that
  // neither keeps asking for the connection while this request is queued behind another network
  // change.
  cancelCorpTransitionRecovery();
  monitor::SetCorpDesiredConnected(false);
  const std::string name = text::TrimSpace(config::GetCorp().vpn_name);
  setCorpOperationPhase("waiting_network", std::string(kSyncingNetwork));
  // The lambda borrows the local `finish` and `name` as well as `reply`, so it has to be done
  // before this function returns.
  session::RunNetworkChange([&] { disconnectLocked(*finish, name, reply); });
}

// ---- /api/corp_connect ------------------------------------------------------

void connectLocked(CorpOperationFinish& finish, config::Corp settings, Reply& reply) {
  // Brings the VPN up in steps that build on each other: repair or prepare the profile, prepare
  // the core, dial, add routes, refresh discovery, check the plane, start the bridge. Failures up
  // to and including the dial end the request; later ones only mark it degraded, because the VPN
  // is up by then. `settings` is a private copy that each successful refresh replaces.
  session::AssertNetworkChangeHeld();
  const std::string name = text::TrimSpace(settings.vpn_name);
  Progress progress;

  setCorpOperationPhase("checking", std::string(kChecking));
  bool connected = session::waitForCorpStatus(name, kConnectedWord, kFirstCheck) == kConnectedWord;
  if (connected) {
    // For a VPN that is already up the refresh comes before the split check, so subnets found now
    // can spare the profile the repair below. If it fails, the settings passed in stay in use.
    CorpDiscoveryRefresh refreshed = refreshCorpDiscovery(settings);
    if (!refreshed.failure.empty()) {
      progress.problem(refreshed.failure);
    } else {
      settings = progress.refreshed(std::move(refreshed));
    }
  }

  // A split profile with nothing to route would carry nothing at all: put it
  // back to full tunnel first, and dial it anew when it was up.
  if (corp::IsSplitOn(name) && !corp::HasEffectiveRoutes(settings)) {
    setCorpOperationPhase("repairing_profile", std::string(kRepairingProfile));
    if (auto repaired = corp::SetFullTunnelChecked(settings); !repaired) {
      failWith(finish, reply, std::string(kRepairFailed) + repaired.error().message(),
               {{"vpn_status", corp::VPNStatusVerified(name)}, {"routing_ok", false}});
      return;
    }
    // The changed profile takes effect only with a new dial, so a live connection is dropped here.
    if (connected) {
      (void)corp::VPNDisconnect(name);  // the dial below tells whether it is back
      session::invalidateCorpStatus();
      clock::SleepFor(kRepairPause);
    }
    progress.add(kRepaired);
    // Sends the rest down the dialling path. With no effective routes the profile preparation is
    // skipped, so the next steps are the core check and the dial.
    connected = false;
  }

  // The routes are written into the profile before dialling, so the new connection starts with
  // them. A VPN that is already up skips this and gets its routes from EnsureActiveRoutes below.
  if (!connected && corp::HasEffectiveRoutes(settings)) {
    setCorpOperationPhase("preparing_profile", std::string(kPreparingProfile));
    const corp::Outcome applied = corp::applyRoutesCore(settings);
    if (!applied.ok) {
      failWith(finish, reply, applied.text,
               {{"vpn_status", kDisconnectedWord}, {"routing_ok", false}});
      return;
    }
    progress.add(applied.text);
  }

  // The core is rebuilt only if it runs and its topology lacks what the bridge needs, and only
  // before the dial, so a live VPN is never put through this rebuild. The Locked variant fits
  // because the network mutex is already held.
  if (!connected && xray::CoreStatus() == "active" && !xray::CorpBridgeTopologyReady()) {
    setCorpOperationPhase("preparing_velmora", std::string(kPreparingVelmora));
    if (auto rebuilt = rebuildActiveFullKeepingCorpLocked(); !rebuilt) {
      failWith(finish, reply, std::string(kPrepareFailed) + rebuilt.error().message(),
               {{"vpn_status", kDisconnectedWord}, {"routing_ok", false}});
      return;
    }
    progress.add(kPrepared);
  }

  if (connected) {
    progress.add(kAlreadyConnected);
  } else {
    setCorpOperationPhase("connecting", std::string(kConnecting));
    const corp::Outcome dial = corp::VPNConnect(settings);
    session::invalidateCorpStatus();
    // A refusal is not final. If the dial fails but the VPN shows as connected 5 s later, the flow
    // goes on as after a normal dial; only when 12 s pass without that does the request fail, with
    // the last status and whether the failure text calls for reconciling.
    if (!dial.ok) {
      const std::string status =
          session::waitForCorpStatus(name, kConnectedWord, kRefusedDialSettle);
      if (status != kConnectedWord) {
        failWith(finish, reply, dial.text,
                 {{"vpn_status", status},
                  {"reconcile", corp::ConnectFailureNeedsReconcile(dial.text)}});
        return;
      }
    }
    // A refusal that came up all the same stays among the messages.
    progress.add(text::TrimSpace(dial.text).empty() ? kConnected : std::string_view(dial.text));
    connected = true;
  }

  setCorpOperationPhase("preparing_routes", std::string(kPreparingRoutes));
  // Routes are added twice: here from the settings known so far, and again after discovery, which
  // may have brought new subnets. A failure in either round leaves the result degraded.
  progress.routes(corp::EnsureActiveRoutes(settings));

  setCorpOperationPhase("discovering", std::string(kDiscovering));
  CorpDiscoveryRefresh refreshed = refreshCorpDiscovery(settings);
  // `changed` and `failure` are read before the refresh is moved from.
  if (refreshed.changed) progress.add(kDiscoveryChanged);
  if (!refreshed.failure.empty()) progress.problem(refreshed.failure);
  settings = progress.refreshed(std::move(refreshed));

  if (corp::HasEffectiveRoutes(settings)) {
    setCorpOperationPhase("applying_routes", std::string(kActivating));
    progress.routes(corp::EnsureActiveRoutes(settings));
  } else {
    progress.add(kFullTunnelHint);
  }

  // Checked once, after the last route change. The bridge start and the plane fields of the reply
  // both use this reading, so they cannot contradict each other.
  const corp::PlaneState plane = corp::ActivePlane(settings);
  setCorpOperationPhase("starting_corp_plane", std::string(kStartingPlane));
  startOrStopBridge(plane, progress, true);

  setCorpOperationPhase("verifying", std::string(kVerifying));
  std::string status = corp::VPNStatusVerified(name);
  if (status != kConnectedWord) {
    // The dial or the first check saw it up; the verified reading lags.
    progress.problem(kTelemetryLags);
    status = kConnectedWord;
  }

  if (progress.degraded) {
    finish(kCorpDegraded, std::string(kConnectDegraded));
  } else {
    finish(kCorpReady);
  }
  // `ok` tells that the VPN is up, `routing_ok` whether all steps went through. A bridge that
  // failed to start thus gives `ok` true, `vpn_status` connected and `routing_ok` false.
  CorpReply keys{{"ok", true},
                 {"msg", joinCorpMessages(progress.messages)},
                 {"vpn_status", status},
                 {"routing_ok", !progress.degraded}};
  putCorpPlaneFields(keys, plane);
  progress.putWarning(keys);
  writeCorpSnapshot(reply, keys);
}

void handleCorpConnect(const Request&, Reply& reply) {
  auto finish = beginCorpOperation("connect", "checking");
  if (!finish) {
    writeCorpBusy(reply);
    return;
  }
  const config::Corp settings = config::GetCorp();
  // Checked before the wanted state is touched: a request without a profile must not leave the
  // monitor wanting a connection that cannot be made.
  if (text::TrimSpace(settings.vpn_name).empty()) {
    failWith(*finish, reply, std::string(kNoProfile),
             {{"vpn_status", std::string(corp::kStatusUnknown)}});
    return;
  }
  cancelCorpTransitionRecovery();
  // Set before the dial and not taken back if it fails, so the wish to be connected outlives this
  // request.
  monitor::SetCorpDesiredConnected(true);
  // Shown while RunNetworkChange may still be waiting for another change; connectLocked replaces
  // it with its own first phase.
  setCorpOperationPhase("waiting_network", std::string(kSyncingNetwork));
  session::RunNetworkChange([&] { connectLocked(*finish, settings, reply); });
}

// ---- /api/corp_apply --------------------------------------------------------

// Looks up the hosts without an address; the ones found are laid onto the
// stored record. An error only when that save failed.
Status resolveCorpHosts(config::Corp& settings) {
  // The lookups run before the record is opened for update, so slow name resolution does not hold
  // up the store. Results are kept by domain, not by position, because the stored list may differ
  // from the one in `settings`.
  std::vector<config::HostEntry> found;
  for (const config::HostEntry& host : settings.hosts) {
    if (!host.ip.empty() || host.domain.empty()) continue;
    std::string address = corp::ResolveHost(host.domain);
    // A name that does not resolve is passed over without an error and stays without an address,
    // so a later apply tries it again.
    if (!address.empty()) found.push_back({host.domain, std::move(address)});
  }
  // Nothing found means no write, and `settings` stays as it was.
  if (found.empty()) return Ok();
  auto saved = config::UpdateCorp([&](config::Corp& stored) {
    for (config::HostEntry& host : stored.hosts) {
      if (!host.ip.empty()) continue;
      for (const config::HostEntry& resolved : found) {
        if (resolved.domain == host.domain) host.ip = resolved.ip;
      }
    }
    return Ok();
  });
  if (!saved) return Fail(saved.error());
  // The caller goes on with the whole stored record, not just the new addresses.
  settings = std::move(*saved);
  return Ok();
}

void applyLocked(CorpOperationFinish& finish, config::Corp settings, Reply& reply) {
  // Has two paths by the verified status. With the VPN up, hosts are resolved, routes go onto the
  // live connection, discovery is refreshed and the bridge is started or stopped. With it down,
  // routes are only saved for the next connection and the bridge is stopped.
  session::AssertNetworkChangeHeld();
  const std::string name = text::TrimSpace(settings.vpn_name);
  Progress progress;
  std::optional<corp::PlaneState> plane;

  const bool connected = corp::VPNStatusVerified(name) == kConnectedWord;
  if (connected) {
    if (auto resolved = resolveCorpHosts(settings); !resolved) {
      const std::string cause = resolved.error().message();
      finish(kCorpError, cause);
      writeCorpSnapshot(reply, {{"ok", false}, {"msg", std::string(kHostsSaveFailed) + cause}});
      return;
    }
    setCorpOperationPhase("applying_routes", std::string(kAddingActiveRoutes));
    const corp::Outcome routes = corp::EnsureActiveRoutes(settings);
    // A success with nothing to say adds no message, so `msg` can fall back to kRoutesSaved below.
    if (!routes.ok || !routes.text.empty()) progress.add(routes.text);

    setCorpOperationPhase("discovering", std::string(kDiscovering));
    settings = progress.refreshed(refreshCorpDiscovery(settings));

    plane = corp::ActivePlane(settings);
    if (plane->Ready) setCorpOperationPhase("starting_corp_plane", std::string(kStartingPlane));
    startOrStopBridge(*plane, progress, true);
    // A route failure does not cut the path short: discovery and the bridge still get their turn,
    // and only the final result becomes degraded.
    if (!routes.ok) progress.degraded = true;
  } else {
    setCorpOperationPhase("applying_routes", std::string(kSavingRoutes));
    const corp::Outcome applied = corp::applyRoutesCore(settings);
    // Unlike on the connected path, a failure here ends the request as an error, since saving the
    // routes is all there was to do.
    if (!applied.ok) {
      failWith(finish, reply, applied.text,
               {{"routing_ok", false}, {"vpn_status", kDisconnectedWord}});
      return;
    }
    progress.add(applied.text);
    xray::StopCorpBridge();
  }

  std::string msg = joinCorpMessages(progress.messages);
  if (msg.empty()) msg = kRoutesSaved;
  if (progress.degraded) {
    finish(kCorpDegraded, std::string(kApplyDegraded));
  } else {
    finish(kCorpReady);
  }
  CorpReply keys{{"ok", true},
                 {"routing_ok", !progress.degraded},
                 {"msg", msg},
                 {"vpn_status", corp::VPNStatusVerified(name)}};
  // The plane is looked at only with the VPN up, so the `corp_plane_...` keys are absent from a
  // disconnected reply.
  if (plane) putCorpPlaneFields(keys, *plane);
  progress.putWarning(keys);
  writeCorpSnapshot(reply, keys);
}

void handleCorpApply(const Request&, Reply& reply) {
  auto finish = beginCorpOperation("apply", "applying_routes");
  if (!finish) {
    writeCorpBusy(reply);
    return;
  }
  const config::Corp settings = config::GetCorp();
  // Neither this handler nor discover changes the monitor's wanted state or cancels a recovery:
  // they work with the connection as they find it.
  setCorpOperationPhase("waiting_network", std::string(kSyncingNetwork));
  session::RunNetworkChange([&] { applyLocked(*finish, settings, reply); });
}

// ---- /api/corp_discover -----------------------------------------------------

void discoverLocked(CorpOperationFinish& finish, const config::Corp& stored, Reply& reply) {
  // Refreshes what the VPN publishes, then brings routes and bridge in line with it. A failed
  // refresh returns before either is touched, so a running bridge stays as it is.
  session::AssertNetworkChangeHeld();
  const std::string name = text::TrimSpace(stored.vpn_name);
  CorpDiscoveryRefresh refreshed = refreshCorpDiscovery(stored);
  if (!refreshed.failure.empty()) {
    failWith(finish, reply, refreshed.failure, {{"vpn_status", corp::VPNStatusVerified(name)}});
    return;
  }
  const bool changed = refreshed.changed;
  Progress progress;
  const config::Corp settings = progress.refreshed(std::move(refreshed));
  progress.add(kParametersRead);
  // Read once, so that the route step and the bridge step below act on the same answer; the
  // reply's `vpn_status` is a fresh reading.
  const bool connected = corp::VPNStatusVerified(name) == kConnectedWord;

  // No routes is normal for a live full-tunnel VPN and gives just a hint, but with the VPN down it
  // is a problem: `ok` true, `routing_ok` false. With routes, a live VPN gets them at once, and a
  // VPN that is down has them saved only if the refresh changed something.
  if (!corp::HasEffectiveRoutes(settings)) {
    if (connected) {
      progress.add(kFullTunnelHint);
    } else {
      progress.problem(kNothingPublished);
    }
  } else if (connected) {
    setCorpOperationPhase("applying_routes", std::string(kAddingActiveRoutes));
    progress.routes(corp::EnsureActiveRoutes(settings));
  } else if (changed) {
    setCorpOperationPhase("persisting_routes", std::string(kPersistingRoutes));
    progress.routes(corp::applyRoutesCore(settings));
  }

  std::optional<corp::PlaneState> plane;
  if (connected) {
    plane = corp::ActivePlane(settings);
    if (plane->Ready) setCorpOperationPhase("starting_corp_plane", std::string(kRefreshingPlane));
    // A successful start is not announced here, as the bridge is only being refreshed; a failure
    // is still reported.
    startOrStopBridge(*plane, progress, false);
  } else {
    xray::StopCorpBridge();
  }

  if (progress.degraded) {
    finish(kCorpDegraded, std::string(kDiscoverDegraded));
  } else {
    finish(kCorpReady);
  }
  CorpReply keys{{"ok", true},
                 {"changed", changed},
                 {"routing_ok", !progress.degraded},
                 {"msg", joinCorpMessages(progress.messages)},
                 {"vpn_status", corp::VPNStatusVerified(name)}};
  if (plane) putCorpPlaneFields(keys, *plane);
  progress.putWarning(keys);
  writeCorpSnapshot(reply, keys);
}

void handleCorpDiscover(const Request&, Reply& reply) {
  auto finish = beginCorpOperation("discover", "discovering");
  if (!finish) {
    writeCorpBusy(reply);
    return;
  }
  const config::Corp settings = config::GetCorp();
  setCorpOperationPhase("waiting_network", std::string(kSyncingNetwork));
  session::RunNetworkChange([&] { discoverLocked(*finish, settings, reply); });
}

}  // namespace

// The handlers are local to this unit, so this table is the only way to reach them: a new one
// needs its entry here.
void AddCorpRoutes(RouteTable& table) {
  AddRoute(table, "/api/corp", handleCorp);
  AddRoute(table, "/api/corp_save", handleCorpSave);
  AddRoute(table, "/api/corp_connect", handleCorpConnect);
  AddRoute(table, "/api/corp_disconnect", handleCorpDisconnect);
  AddRoute(table, "/api/corp_apply", handleCorpApply);
  AddRoute(table, "/api/corp_discover", handleCorpDiscover);
  AddRoute(table, "/api/corp_setup_task", handleCorpSetupTask);
}

}  // namespace velmora::api
