/*
 * Admits one corporate VPN action at a time, records its progress and builds the JSON replies that
 * show it. beginCorpOperation takes an atomic slot and hands back a move-only finish object;
 * setCorpOperationPhase updates the shared record in between, and calling or destroying the finish
 * writes the final state and then frees the slot. Replies start from corpSnapshot, which gathers
 * settings, cached profiles, connection status and that record, with the caller's keys laid on
 * top. The discovery refresh asks the VPN first and merges the result into the stored settings
 * afterwards. Record, metadata cache and discovery hook each have their own mutex, and none is
 * taken inside another.
 */
#include "api/corp_operation.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include "api/helpers.h"
#include "common/clock.h"
#include "common/text.h"
#include "corp/split_tunnel.h"
#include "corp/status.h"
#include "session/corp_status.h"

namespace velmora::api {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kBusy = "Предыдущее действие с корпоративным VPN ещё выполняется";
constexpr std::string_view kAbandoned = "действие с корпоративным VPN прервано";
constexpr std::string_view kDiscoveryFailed = "не удалось автоматически прочитать маршруты VPN: ";
constexpr std::string_view kDiscoverySaveFailed = "не удалось сохранить параметры VPN: ";
constexpr std::string_view kTooManyDiscovered =
    "VPN опубликовал больше 1024 маршрутов: сохранены первые 1024, остальные пропущены";
constexpr std::string_view kMessageSeparator = " · ";

// How long the profile list and the legacy-task flag stand.
constexpr clock::Duration kMetadataAge = 30s;

// The corporate operation slot: true while an admitted operation has not
// finished. Tried with one exchange, never waited for.
std::atomic<bool> corpSlotTaken{false};

// Guards the record, the counter and the test observer below; a leaf lock.
std::mutex corpOperationMu;
corpOperation currentOperation;
uint64_t operationCounter = 0;
std::function<void(const corpOperation&)> operationObserver;

// Guards the metadata cache; held while a stale one is read anew.
std::mutex corpMetadataMu;
std::vector<std::string> cachedProfiles;
bool cachedTaskReady = false;
std::optional<clock::Monotonic> metadataReadAt;  // none: never read

// Guards the test's stand-in for the VPN's discovery.
std::mutex corpDiscoverMu;
std::function<std::pair<corp::DiscoveryResult, Status>(const config::Corp&)> discoverOverride;

// Changes the record under its lock, then lets a test see the result on this
// same thread, outside the lock.
void changeOperation(const std::function<bool(corpOperation&)>& change) {
  // Both the record and the observer are copied under the lock. The mutex is not recursive, so an
  // observer that calls getCorpOperation would deadlock if it ran inside the block.
  corpOperation copy;
  std::function<void(const corpOperation&)> observer;
  {
    std::lock_guard lock(corpOperationMu);
    // A change that returns false ends the call here, so the observer hears nothing of it; such a
    // change must leave the record untouched.
    if (!change(currentOperation)) return;
    copy = currentOperation;
    observer = operationObserver;
  }
  if (observer) observer(copy);
}

std::pair<corp::DiscoveryResult, Status> discover(const config::Corp& settings) {
  // Copied out so the lock is not held while discovery runs.
  std::function<std::pair<corp::DiscoveryResult, Status>(const config::Corp&)> override;
  {
    std::lock_guard lock(corpDiscoverMu);
    override = discoverOverride;
  }
  return override ? override(settings) : corp::Discover(settings);
}

// Replaces `stored` by `found` unless discovery found nothing; says whether
// that changed it.
bool takeFound(std::vector<std::string>& stored, const std::vector<std::string>& found) {
  // An empty reading keeps the earlier list: stored {a, b} with nothing found stays {a, b} and
  // counts as unchanged.
  if (found.empty()) return false;
  const bool changed = !sameStrings(stored, found);
  stored = found;
  return changed;
}

}  // namespace

// The source stops being pending, so exactly one object can end the operation and the destructor
// of the moved-from one does nothing.
CorpOperationFinish::CorpOperationFinish(CorpOperationFinish&& other) noexcept
    : pending_(std::exchange(other.pending_, false)) {}

CorpOperationFinish& CorpOperationFinish::operator=(CorpOperationFinish&& other) noexcept {
  if (this != &other) {
    // An operation still held here is ended as an error before being replaced; otherwise nothing
    // would be left to free its slot.
    if (pending_) (*this)(kCorpError, std::string(kAbandoned));
    pending_ = std::exchange(other.pending_, false);
  }
  return *this;
}

CorpOperationFinish::~CorpOperationFinish() {
  if (pending_) (*this)(kCorpError, std::string(kAbandoned));
}

void CorpOperationFinish::operator()(std::string_view phase, std::string message) {
  if (!pending_) return;
  // Cleared before the work, so a second call or the destructor returns at the check above.
  pending_ = false;
  // Never throws past this point: the slot must be freed on every way out.
  try {
    changeOperation([&](corpOperation& op) {
      op.active = false;
      op.phase = std::string(phase);
      op.message = std::move(message);
      return true;
    });
  } catch (...) {
  }
  // Freed only after the final state is stored. In the other order a new operation could be
  // admitted in between and have its fresh record overwritten by this ending.
  corpSlotTaken.store(false);
}

std::optional<CorpOperationFinish> beginCorpOperation(std::string_view kind,
                                                      std::string_view firstPhase) {
  bool expected = false;
  // The strong form does not fail spuriously; the weak one could report busy while the slot is
  // free.
  if (!corpSlotTaken.compare_exchange_strong(expected, true)) return std::nullopt;
  CorpOperationFinish finish;
  // Set before the record is touched: if a string copy or the observer throws below, the
  // destructor of `finish` still frees the slot.
  finish.pending_ = true;
  const int64_t now = clock::UnixNow();
  changeOperation([&](corpOperation& op) {
    // The counter grows under the record's lock and only after admission, so refused attempts use
    // up no id.
    op = corpOperation{.id = ++operationCounter,
                       .kind = std::string(kind),
                       .phase = std::string(firstPhase),
                       .message = "",
                       .active = true,
                       .started_at = now};
    return true;
  });
  // Moved into the optional, which leaves the local object with nothing to end.
  return finish;
}

void setCorpOperationPhase(std::string_view phase, std::string message) {
  changeOperation([&](corpOperation& op) {
    // A phase that arrives after the finish is dropped, so it cannot replace the final phase and
    // message.
    if (!op.active) return false;
    op.phase = std::string(phase);
    op.message = std::move(message);
    return true;
  });
}

corpOperation getCorpOperation() {
  std::lock_guard lock(corpOperationMu);
  return currentOperation;
}

std::pair<std::vector<std::string>, bool> cachedCorpMetadata() {
  std::lock_guard lock(corpMetadataMu);
  // With a reading completed at second 100, a call at 129 gets the cached values and one at 130
  // reads again.
  if (!metadataReadAt || clock::Now() - *metadataReadAt >= kMetadataAge) {
    cachedProfiles = corp::VPNList();
    cachedTaskReady = corp::TaskExists();
    // Stamped after both reads, so their duration does not count towards the age, and a read that
    // throws leaves the old stamp and is tried again by the next call.
    metadataReadAt = clock::Now();
  }
  return {cachedProfiles, cachedTaskReady};
}

CorpReply corpSnapshot() {
  // A local copy: clearing the password fields leaves the stored settings alone, but must happen
  // before ToTree below.
  config::Corp settings = config::GetCorp();
  // The password never leaves the process; an empty one is left out.
  settings.pass.clear();
  settings.kept_pass.clear();
  // A name made only of whitespace counts as no profile, and the status stays unknown.
  const std::string name = text::TrimSpace(settings.vpn_name);
  std::string status(corp::kStatusUnknown);
  if (!name.empty()) {
    status = session::cachedCorpConnected(name) ? corp::kStatusConnected
                                                : corp::kStatusDisconnected;
  }
  auto [profiles, taskReady] = cachedCorpMetadata();
  CorpReply snapshot;
  snapshot["corp"] = json::ToTree(settings);
  snapshot["vpn_list"] = json::ToTree(profiles);
  snapshot["vpn_status"] = status;
  snapshot["task_ready"] = taskReady;
  snapshot["operation"] = json::ToTree(getCorpOperation());
  return snapshot;
}

void writeCorpSnapshot(Reply& reply, const CorpReply& keys) {
  if (auto it = keys.find("vpn_status"); it != keys.end() && it->second.is_string()) {
    const std::string& stated = it->second.get_ref<const std::string&>();
    // Any other status, such as unknown, leaves the cache as it was, since the cache takes only a
    // yes or no.
    if (stated == corp::kStatusConnected || stated == corp::kStatusDisconnected) {
      session::setCorpStatusCache(config::GetCorp().vpn_name, stated == corp::kStatusConnected);
    }
  }
  CorpReply out = corpSnapshot();
  // The caller's keys win over the snapshot's, so a status just learned by an action replaces the
  // cached one in its reply.
  for (const auto& [key, value] : keys) out[key] = value;
  writeJSON(reply, 200, out);
}

void writeCorpBusy(Reply& reply) {
  writeCorpSnapshot(reply, {{"ok", false}, {"code", "busy"}, {"msg", std::string(kBusy)}});
}

std::vector<std::string> uniqueMessages(const std::vector<std::string>& texts) {
  std::vector<std::string> kept;
  for (const std::string& raw : texts) {
    std::string text = text::TrimSpace(raw);
    if (text.empty()) continue;
    // Compared after trimming: {" a ", "", "b", "a"} gives {"a", "b"}.
    if (std::find(kept.begin(), kept.end(), text) != kept.end()) continue;
    kept.push_back(std::move(text));
  }
  return kept;
}

std::string joinCorpMessages(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& text : uniqueMessages(texts)) {
    // Kept texts are never empty, so `out` is empty only before the first one and no separator
    // leads or trails.
    if (!out.empty()) out += kMessageSeparator;
    out += text;
  }
  return out;
}

bool sameStrings(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return a == b;
}

// Fields not compared here, such as the profile name, password and discovery time, do not count as
// a routing change.
bool corpRoutingChanged(const config::Corp& before, const config::Corp& after) {
  if (before.auto_discovery_disabled != after.auto_discovery_disabled) return true;
  if (!sameStrings(before.subnets, after.subnets) ||
      !sameStrings(before.detected_subnets, after.detected_subnets) ||
      !sameStrings(before.detected_suffixes, after.detected_suffixes) ||
      !sameStrings(before.detected_dns, after.detected_dns)) {
    return true;
  }
  // Equal sizes are what make indexing both lists in the loop valid.
  if (before.hosts.size() != after.hosts.size()) return true;
  for (size_t i = 0; i < before.hosts.size(); ++i) {
    if (before.hosts[i].domain != after.hosts[i].domain || before.hosts[i].ip != after.hosts[i].ip) {
      return true;
    }
  }
  return false;
}

CorpDiscoveryRefresh refreshCorpDiscovery(const config::Corp& settings) {
  CorpDiscoveryRefresh out{.changed = false, .failure = "", .settings = settings};
  if (settings.auto_discovery_disabled) return out;
  auto [found, status] = discover(settings);
  if (!status) {
    out.failure = std::string(kDiscoveryFailed) + status.error().message();
    return out;
  }
  static_assert(config::kMaxDetectedSubnets == 1024, "the warning names the limit");
  const bool clipped = found.subnets.size() > config::kMaxDetectedSubnets;
  // Cut before the comparison with the stored list. With 1500 found, 1024 are compared and stored,
  // so an identical next reading counts as unchanged; exactly 1024 gives no warning.
  if (clipped) found.subnets.resize(config::kMaxDetectedSubnets);
  // Only what discovery owns is laid onto the record as it is stored now: a
  // save that ran while the VPN was asked must not be undone by this one.
  bool changed = false;
  const int64_t now = clock::UnixNow();
  auto saved = config::UpdateCorp([&](config::Corp& stored) {
    changed = false;
    // `|=` evaluates its right side every time, so all three lists are stored; a short-circuiting
    // `||` would skip the later ones after the first change.
    changed |= takeFound(stored.detected_subnets, found.subnets);
    changed |= takeFound(stored.detected_dns, found.dns_servers);
    changed |= takeFound(stored.detected_suffixes, found.dns_suffixes);
    // Set even when no list changed: it marks the last successful reading, not the last
    // difference.
    stored.discovered_at = now;
    return Ok();
  });
  if (!saved) {
    out.failure = std::string(kDiscoverySaveFailed) + saved.error().message();
    return out;
  }
  out.changed = changed;
  // Reached only once the save succeeded, so the warning never claims that routes were kept when
  // they were not.
  if (clipped) out.warning = kTooManyDiscovered;
  out.settings = std::move(*saved);
  return out;
}

CorpDiscoveryRefresh RefreshCorpDiscoveryForStartup(const config::Corp& settings) {
  return refreshCorpDiscovery(settings);
}

namespace detail {

// Call it with no operation pending: a finish still held would later write its ending into the
// emptied record and free the slot.
void ResetCorpOperationsForTest() {
  {
    std::lock_guard lock(corpOperationMu);
    currentOperation = corpOperation{};
    operationCounter = 0;
    operationObserver = nullptr;
  }
  corpSlotTaken.store(false);
  {
    std::lock_guard lock(corpMetadataMu);
    cachedProfiles.clear();
    cachedTaskReady = false;
    metadataReadAt.reset();
  }
  std::lock_guard lock(corpDiscoverMu);
  discoverOverride = nullptr;
}

// Takes effect from the next change; a notification already under way uses the copy it took.
void SetCorpOperationObserverForTest(std::function<void(const corpOperation&)> observer) {
  std::lock_guard lock(corpOperationMu);
  operationObserver = std::move(observer);
}

void SetCorpDiscoverForTest(
    std::function<std::pair<corp::DiscoveryResult, Status>(const config::Corp&)> discover) {
  std::lock_guard lock(corpDiscoverMu);
  discoverOverride = std::move(discover);
}

}  // namespace detail

}  // namespace velmora::api
