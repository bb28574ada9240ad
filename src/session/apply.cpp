#include "session/apply.h"

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "config/active.h"
#include "config/server.h"
#include "config/store.h"
#include "xray/config_builder.h"
#include "xray/supervisor.h"
#include "xray/traffic.h"

namespace velmora::session {
namespace {

constexpr std::string_view kPrimaryDocument = "xray-config.json";
constexpr std::string_view kGatewayDocument = "xray-gateway-config.json";
constexpr std::string_view kOutOfRange = "индекс вне диапазона";
constexpr std::string_view kPrimaryAbsent =
    "рабочая конфигурация Xray отсутствует; переключение отменено";
constexpr std::string_view kGatewayAbsent =
    "рабочая конфигурация gateway отсутствует; переключение отменено";

// The instances and their documents before a switch. The documents are held in
// memory, so that a roll-back does not depend on files the switch overwrites.
struct runtimeSnapshot {
  bool primaryRunning = false;
  json::Value primaryConfig;
  bool gatewayRunning = false;
  json::Value gatewayConfig;
};

bool indexInList(int profileIndex, size_t count) {
  return profileIndex >= 0 && static_cast<size_t>(profileIndex) < count;
}

// The document an instance runs from, as a non-empty JSON object. A file that
// cannot be read or parsed fails with `readFailure`; a missing file or one that
// holds no settings fails with `absent`, since there would be nothing to go
// back to.
Result<json::Value> readWorkingDocument(std::string_view name, std::string_view readFailure,
                                        std::string_view absent) {
  auto bytes = config::LoadBytes(name);
  if (!bytes) return Fail(std::string(readFailure), bytes.error());
  if (bytes->empty()) return Fail(std::string(absent));
  json::Value document;
  if (auto decoded = json::Decode(*bytes, document); !decoded) {
    return Fail(std::string(readFailure), decoded.error());
  }
  if (!document.is_object() || document.empty()) return Fail(std::string(absent));
  return document;
}

// Saves the primary document for the profile at `profileIndex` as
// xray-config.json; the store writes atomically, so a failure leaves the
// previous file as it was.
Status writePrimaryConfig(int profileIndex, const std::vector<json::Value>& rules) {
  const std::vector<config::Server> servers = config::GetServers();
  if (!indexInList(profileIndex, servers.size())) return Fail(std::string(kOutOfRange));
  const json::Value document = xray::BuildConfig(rules, servers[static_cast<size_t>(profileIndex)]);
  return config::SaveJSON(kPrimaryDocument, document);
}

// Reads what a roll-back needs. A running instance without a readable,
// non-empty document refuses the switch before anything changes.
Result<runtimeSnapshot> captureRuntimeSnapshot() {
  runtimeSnapshot snapshot;
  snapshot.primaryRunning = xray::CoreStatus() == "active";
  snapshot.gatewayRunning = xray::GatewayRunning();
  if (snapshot.primaryRunning) {
    auto document = readWorkingDocument(
        kPrimaryDocument, "не удалось прочитать рабочую конфигурацию Xray перед переключением",
        kPrimaryAbsent);
    if (!document) return Fail(document.error());
    snapshot.primaryConfig = std::move(*document);
  }
  if (snapshot.gatewayRunning) {
    auto document = readWorkingDocument(
        kGatewayDocument, "не удалось прочитать рабочую конфигурацию gateway перед переключением",
        kGatewayAbsent);
    if (!document) return Fail(document.error());
    snapshot.gatewayConfig = std::move(*document);
  }
  return snapshot;
}

// Puts the snapshot's documents back and restarts its instances. A roll-back
// that fails leaves the failed instances stopped rather than half-running.
Status restoreApplyState(const runtimeSnapshot& snapshot) {
  if (!snapshot.primaryRunning) {
    // Nothing ran to go back to. A corporate bridge that runs serves the
    // corporate VPN, not the failed server, and a failed switch leaves it be.
    (void)xray::StopKeepingCorpBridge();
    return Ok();
  }
  if (auto saved = config::SaveJSON(kPrimaryDocument, snapshot.primaryConfig); !saved) {
    (void)xray::Stop();
    return Fail("не удалось восстановить конфиг предыдущего сервера", saved.error());
  }
  if (auto restarted = xray::Restart(config::Path(kPrimaryDocument)); !restarted) {
    (void)xray::Stop();
    return Fail("не удалось восстановить предыдущий Xray", restarted.error());
  }
  if (snapshot.gatewayRunning) {
    if (auto saved = config::SaveJSON(kGatewayDocument, snapshot.gatewayConfig); !saved) {
      xray::StopGateway();
      return Fail("основной Xray восстановлен, но gateway-конфиг не записан", saved.error());
    }
    if (auto started = xray::startGatewayFromConfig(config::Path(kGatewayDocument)); !started) {
      xray::StopGateway();
      return Fail("основной Xray восстановлен, но gateway не запустился", started.error());
    }
  }
  return Ok();
}

// The failure alone when the roll-back succeeded; otherwise the failure with
// the roll-back's text after it, so that the caller sees both.
Error withRollbackError(Error failure, const Status& rollback) {
  if (rollback) return failure;
  const std::error_code code = failure.code();
  return Error(failure.message() + "; откат завершился ошибкой: " + rollback.error().message(),
               code);
}

// Wraps `cause` under `context`, rolls back to the snapshot and joins the two.
std::unexpected<Error> failAndRestore(std::string context, Error cause,
                                      const runtimeSnapshot& snapshot) {
  const Status rollback = restoreApplyState(snapshot);
  return Fail(withRollbackError(Error::Wrap(std::move(context), std::move(cause)), rollback));
}

}  // namespace

Status Apply(int profileIndex, const std::vector<json::Value>& rules) {
  xray::resetExternalIPCache();
  if (!indexInList(profileIndex, config::GetServers().size())) {
    return Fail(std::string(kOutOfRange));
  }
  auto snapshot = captureRuntimeSnapshot();
  if (!snapshot) return Fail(snapshot.error());

  if (auto written = writePrimaryConfig(profileIndex, rules); !written) {
    return Fail("не удалось сохранить конфигурацию Xray", written.error());
  }
  // This also stops the gateway instance; it is started anew below.
  if (auto restarted = xray::Restart(config::Path(kPrimaryDocument)); !restarted) {
    return failAndRestore("не удалось запустить выбранный сервер", restarted.error(), *snapshot);
  }
  if (snapshot->gatewayRunning) {
    if (auto gateway = xray::StartGateway(profileIndex, rules); !gateway) {
      return failAndRestore("не удалось переключить gateway на выбранный сервер", gateway.error(),
                            *snapshot);
    }
  }
  // Last, so that active.json names the new server only when every instance
  // runs from it.
  if (auto saved = config::SetActiveIndex(profileIndex); !saved) {
    return failAndRestore("не удалось сохранить активный сервер", saved.error(), *snapshot);
  }
  return Ok();
}

Status ApplyPrimary(int profileIndex, const std::vector<json::Value>& rules) {
  xray::resetExternalIPCache();
  if (!indexInList(profileIndex, config::GetServers().size())) {
    return Fail(std::string(kOutOfRange));
  }
  const int active = config::GetActiveIndex();
  if (active >= 0 && active != profileIndex) {
    return Fail(fmt::format("ApplyPrimary не меняет активный сервер: выбран {}, активен {}",
                            profileIndex, active));
  }

  std::optional<json::Value> backup;
  if (xray::CoreStatus() == "active") {
    auto document = readWorkingDocument(
        kPrimaryDocument, "не удалось прочитать рабочую конфигурацию Xray перед заменой",
        kPrimaryAbsent);
    if (!document) return Fail(document.error());
    backup = std::move(*document);
  }

  if (auto written = writePrimaryConfig(profileIndex, rules); !written) {
    return Fail("не удалось сохранить конфигурацию Xray", written.error());
  }
  auto restarted = xray::RestartPrimary(config::Path(kPrimaryDocument));
  if (restarted) return Ok();
  // Nothing ran before: the primary stays stopped and the failure is the answer.
  if (!backup) return restarted;

  Status rollback = config::SaveJSON(kPrimaryDocument, *backup);
  if (rollback) rollback = xray::RestartPrimary(config::Path(kPrimaryDocument));
  return Fail(withRollbackError(Error::Wrap("не удалось заменить основной Xray", restarted.error()),
                                rollback));
}

}  // namespace velmora::session
