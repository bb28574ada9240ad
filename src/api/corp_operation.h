#pragma once

// The corporate operation framework. Every action the page takes on the
// corporate VPN (save, connect, disconnect, apply, discover) is one corporate
// operation: admitted through a one-place slot that is tried, never waited
// for (a second action is answered "busy"), carrying a kind and a phase that
// the page polls, and ended exactly once as "ready", "degraded" or "error".
// Also here: the corporate snapshot that every corporate reply carries, the
// cache of the VPN profile list behind it, the message list of the multi-step
// operations and the discovery refresh that the operations and the start-up
// recovery share.
//
// Locks: the slot is taken before the network-change mutex. The record's
// mutex is a leaf lock held only for field reads and writes. The metadata
// cache's mutex is held while a stale profile list is read anew, so that
// snapshots arriving meanwhile wait for that one reading; no other lock is
// taken under it.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/handler.h"
#include "common/error.h"
#include "common/json.h"
#include "config/corp.h"
#include "corp/discovery.h"

namespace velmora::api {

// The operation the page polls, sent as the key `operation` of every
// corporate reply. After an operation ends the record keeps its kind, final
// phase, final message and start, with `active` false, until the next one is
// admitted.
struct corpOperation {
  uint64_t id = 0;  // 0 before the first operation, then one more per admission
  std::string kind;
  std::string phase;    // the step while active; the final state once ended
  std::string message;  // Russian, for the page
  bool active = false;
  int64_t started_at = 0;  // Unix seconds of the admission
  bool operator==(const corpOperation&) const = default;
};
VELMORA_JSON(corpOperation, F("id", &corpOperation::id), F("kind", &corpOperation::kind),
             F("phase", &corpOperation::phase), Opt("message", &corpOperation::message),
             F("active", &corpOperation::active), Opt("started_at", &corpOperation::started_at))

// Final states.
inline constexpr std::string_view kCorpReady = "ready";
inline constexpr std::string_view kCorpDegraded = "degraded";
inline constexpr std::string_view kCorpError = "error";

// The keys of one corporate reply, written in ascending byte order; records
// inside keep their field order.
using CorpReply = std::map<std::string, json::OrderedValue, std::less<>>;

// Ends an admitted operation. The first call stores the final phase and message
// (with `active` false) and frees the slot; later calls do nothing. An
// operation that leaves without calling it, by an early return or an
// exception, ends as "error", so the slot is never left taken.
class CorpOperationFinish {
 public:
  CorpOperationFinish() = default;
  CorpOperationFinish(CorpOperationFinish&& other) noexcept;
  CorpOperationFinish& operator=(CorpOperationFinish&& other) noexcept;
  CorpOperationFinish(const CorpOperationFinish&) = delete;
  CorpOperationFinish& operator=(const CorpOperationFinish&) = delete;
  ~CorpOperationFinish();

  void operator()(std::string_view phase, std::string message = "");

 private:
  friend std::optional<CorpOperationFinish> beginCorpOperation(std::string_view kind,
                                                              std::string_view firstPhase);
  bool pending_ = false;
};

// Tries the slot without waiting. Taken: nullopt, nothing changed. Otherwise
// the record becomes the next operation (new id, `kind`, `firstPhase`, no
// message, active, started now) and its finish is returned.
std::optional<CorpOperationFinish> beginCorpOperation(std::string_view kind,
                                                      std::string_view firstPhase);

// Stores phase and message while an operation is active; otherwise nothing.
void setCorpOperationPhase(std::string_view phase, std::string message = "");

// A copy of the record.
corpOperation getCorpOperation();

// The VPN profile names and whether the legacy task exists, read anew when
// the last reading is 30 seconds old or more.
std::pair<std::vector<std::string>, bool> cachedCorpMetadata();

// The corporate snapshot: `corp` (the stored settings without the password),
// `vpn_list`, `vpn_status` ("unknown" without a profile name, else from the
// status cache), `task_ready` and `operation`.
CorpReply corpSnapshot();

// Every corporate reply: a `vpn_status` of "connected" or "disconnected" among
// `keys` is first stored in the status cache for the stored profile; then the
// snapshot with `keys` laid over it is written with status 200.
void writeCorpSnapshot(Reply& reply, const CorpReply& keys = {});

// The reply of an action refused because another one runs: the snapshot with
// `ok` false, `code` "busy" and the busy text.
void writeCorpBusy(Reply& reply);

// The texts trimmed, blank ones dropped, each kept once where it first occurs.
std::vector<std::string> uniqueMessages(const std::vector<std::string>& texts);
// uniqueMessages joined with " · ".
std::string joinCorpMessages(const std::vector<std::string>& texts);

// Same length and byte-equal texts at every position.
bool sameStrings(const std::vector<std::string>& a, const std::vector<std::string>& b);

// Whether the routing the core builds from the corporate settings differs:
// the discovery switch, the manual and detected lists (order counts) or the
// hosts' names and addresses.
bool corpRoutingChanged(const config::Corp& before, const config::Corp& after);

// What a discovery refresh did.
struct CorpDiscoveryRefresh {
  bool changed = false;  // a detected list differs from what was stored
  std::string failure;   // the user's text when discovery or its save failed
  config::Corp settings;  // the stored settings afterwards (as passed on failure)
  std::string warning;    // the user's text when more subnets were found than kept
};

// Re-reads what the VPN publishes. With automatic discovery switched off in
// `settings` nothing is read or saved. Otherwise each published list that is
// not empty replaces its detected counterpart and `discovered_at` becomes now;
// only those four fields are laid onto the record as stored at that moment,
// so a save made while discovery ran is kept. Of the subnets, the first
// config::kMaxDetectedSubnets in the order discovery found them (the profile's
// own routes, then the interface's) are kept, and `warning` says so.
CorpDiscoveryRefresh refreshCorpDiscovery(const config::Corp& settings);
// The same, for the corporate recovery at start-up.
CorpDiscoveryRefresh RefreshCorpDiscoveryForStartup(const config::Corp& settings);

namespace detail {

// Test-only: the record empty, the counter at 0, the slot free, the metadata
// cache empty and the hooks below removed.
void ResetCorpOperationsForTest();
// Test-only: called on the operation's own thread with a copy of the record
// after every admission, phase change and finish.
void SetCorpOperationObserverForTest(std::function<void(const corpOperation&)> observer);
// Test-only: stands in for the VPN's discovery; empty restores it.
void SetCorpDiscoverForTest(
    std::function<std::pair<corp::DiscoveryResult, Status>(const config::Corp&)> discover);

}  // namespace detail

}  // namespace velmora::api
