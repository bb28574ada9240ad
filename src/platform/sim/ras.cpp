/*
 * Answers remote-access and interface queries from the simulated network state. Every public call
 * goes through load(), which reads that state anew, so two calls in a row may see different
 * states. The handles and LUIDs that RasEnumConnections lists feed the later lookups: a handle
 * gives the traffic counters, a LUID the interface's index or alias.
 */
#include "platform/ras.h"

#include <system_error>

#include "platform/environment.h"
#include "platform/paths.h"
#include "platform/sim/corp_network.h"
#include "platform/sim/sim.h"

// The Remote Access Service of the simulation reads the corporate network
// state: its profiles are the phone-book entries, its connections that are up
// the active connections.

namespace velmora::platform {
namespace {

constexpr int kErrorInvalidHandle = 6;
constexpr int kErrorCannotOpenPhonebook = 615;
constexpr int kErrorNotFound = 1168;

Error rasError(std::string_view call, int code, std::string_view what) {
  // The number goes into the text, as in "ConvertInterfaceLuidToIndex: element not found (1168)",
  // and into the error code, so callers can test it without parsing.
  return Error(std::string(call) + ": " + std::string(what) + " (" + std::to_string(code) + ")",
               std::error_code(code, std::system_category()));
}

// The phone book file of a profile folder (%APPDATA% or %ProgramData%).
std::string phonebookIn(const std::string& folder) {
  return JoinPath({folder, "Microsoft", "Network", "Connections", "Pbk", "rasphone.pbk"});
}

// An injected fault is checked before the state is read, so it wins even when loading would fail.
Result<sim::corpnet::Network> load(std::string_view call) {
  if (auto fault = sim::CheckFault(call); !fault) return Fail(fault.error());
  return sim::corpnet::Load(sim::Root());
}

}  // namespace

Result<std::vector<std::string>> RasEnumEntries(const std::optional<std::string>& phonebook) {
  auto net = load("RasEnumEntries");
  if (!net) return Fail(net.error());
  // Unset means no filter: without a phone book path, per-user and all-users profiles are both
  // listed.
  std::optional<bool> allUsers;
  if (phonebook) {
    const std::string path = CleanPath(*phonebook);
    if (path == phonebookIn(EnvironmentValue("APPDATA"))) {
      allUsers = false;
    } else if (path == phonebookIn(EnvironmentValue("ProgramData"))) {
      allUsers = true;
    } else {
      // An unknown path is an error, not an empty list.
      return Fail(rasError("RasEnumEntriesW", kErrorCannotOpenPhonebook,
                           "the phone book cannot be opened"));
    }
  }
  std::vector<std::string> names;
  for (const auto& p : net->profiles) {
    if (!allUsers || p.all_users == *allUsers) names.push_back(p.name);
  }
  return names;
}

Result<std::vector<RasConnection>> RasEnumConnections(size_t capacity) {
  auto net = load("RasEnumConnections");
  if (!net) return Fail(net.error());
  std::vector<RasConnection> out;
  for (const auto& c : net->connections) {
    if (!c.up) continue;
    RasConnection rc;
    rc.handle = c.handle;
    rc.entryName = c.profile;
    // A connection whose interface is not found is still listed, with the LUID left at its
    // default.
    if (const auto* iface = sim::corpnet::FindInterface(*net, c.interface_index)) {
      rc.interfaceLuid = iface->luid;
    }
    out.push_back(std::move(rc));
  }
  // The list is never cut short: with two connections up, a capacity of 1 fails and 2 succeeds.
  if (out.size() > capacity) {
    return Fail(rasError("RasEnumConnectionsW", kRasErrorBufferTooSmall,
                         "the buffer is too small"));
  }
  return out;
}

Result<RasStatistics> RasGetConnectionStatistics(uint64_t handle) {
  auto net = load("RasGetConnectionStatistics");
  if (!net) return Fail(net.error());
  for (const auto& c : net->connections) {
    // A handle stops being valid once its connection is down, even if the record remains.
    if (c.up && c.handle == handle) return RasStatistics{c.bytes_sent, c.bytes_received};
  }
  return Fail(rasError("RasGetConnectionStatistics", kErrorInvalidHandle, "the handle is invalid"));
}

Result<uint32_t> ConvertInterfaceLuidToIndex(uint64_t luid) {
  auto net = load("ConvertInterfaceLuidToIndex");
  if (!net) return Fail(net.error());
  for (const auto& i : net->interfaces) {
    if (i.luid == luid) return i.index;
  }
  return Fail(rasError("ConvertInterfaceLuidToIndex", kErrorNotFound, "element not found"));
}

Result<std::string> ConvertInterfaceLuidToAlias(uint64_t luid) {
  auto net = load("ConvertInterfaceLuidToAlias");
  if (!net) return Fail(net.error());
  for (const auto& i : net->interfaces) {
    if (i.luid == luid) return i.alias;
  }
  return Fail(rasError("ConvertInterfaceLuidToAlias", kErrorNotFound, "element not found"));
}

}  // namespace velmora::platform
