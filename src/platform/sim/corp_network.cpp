/*
 * Keeps a simulated corporate network (interfaces, routes, VPN profiles and connections) as JSON
 * under a root directory and plays VPN dialling on it. Update is the way to change it: it takes a
 * file lock, loads the network, runs a callback on it and saves the result if the callback
 * succeeds. Dial, HangUp, BringUp and the Find functions work on the Network they are given and
 * neither lock nor save, so a caller who wants their effects kept runs them inside Update. The
 * ForTest helpers work on the current root.
 */
#include "platform/sim/corp_network.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/text.h"
#include "platform/paths.h"
#include "platform/sim/sim.h"

namespace velmora::platform::sim::corpnet {
namespace {

// LUIDs carry the interface type in their top bits, as on Windows.
constexpr uint64_t kIfTypeEthernetLuid = uint64_t{6} << 48;
constexpr uint64_t kIfTypeSoftwareLoopbackLuid = uint64_t{24} << 48;
constexpr uint64_t kIfTypePppLuid = uint64_t{23} << 48;
// Routes Windows puts on a VPN interface when it connects.
constexpr int kVpnRouteMetric = 1;

std::string stateDir(const std::string& root) {
  return JoinPath({root, "sim-state"});
}

// An exclusive lock of a root's corporate network, held while it lives.
class StateLock {
 public:
  // Blocks until the lock is free. A failure leaves error() set and no descriptor open, so callers
  // must check error() before touching the state.
  explicit StateLock(const std::string& root) {
    const std::string dir = stateDir(root);
    // Creates one level, so the root itself must exist. A directory left by an earlier run is
    // fine.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      error_ = ErrnoError("mkdir", dir, errno);
      return;
    }
    const std::string path = JoinPath({dir, "corp-network.lock"});
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      error_ = ErrnoError("open", path, errno);
      return;
    }
    int rc;
    // A signal can interrupt the wait without granting the lock, so the call is repeated.
    while ((rc = ::flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
      error_ = ErrnoError("flock", path, errno);
      ::close(fd_);
      // The destructor still runs after this failure and would otherwise close the descriptor a
      // second time.
      fd_ = -1;
    }
  }
  ~StateLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice and drop the lock early.
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  const std::optional<Error>& error() const { return error_; }

 private:
  int fd_ = -1;
  std::optional<Error> error_;
};

// Encodes before writing, so a failed encoding leaves the stored file as it was. The caller holds
// the lock.
Status save(const std::string& root, const Network& net) {
  auto bytes = json::EncodeIndent(net);
  if (!bytes) return Fail(bytes.error());
  return WriteStateFile(StatePath(root), *bytes);
}

uint32_t freeInterfaceIndex(const Network& net) {
  // One above the highest index in use, but at least 20: the default interfaces 1 and 12 give 20,
  // and the next one gets 21. An index can be handed out again once its interface is gone.
  uint32_t index = 20;
  for (const Interface& i : net.interfaces) index = std::max(index, i.index + 1);
  return index;
}

// Routes refer to interfaces by index, so both go together; a leftover route would attach itself
// to a later interface given the same index.
void removeInterfaceAndRoutes(Network& net, uint32_t index) {
  std::erase_if(net.routes, [&](const Route& r) { return r.interface_index == index; });
  std::erase_if(net.interfaces, [&](const Interface& i) { return i.index == index; });
}

// The interface and routes of a connection that has come up.
void bringUpLocked(Network& net, Connection& conn, const Profile& profile) {
  Interface iface;
  iface.index = freeInterfaceIndex(net);
  iface.luid = kIfTypePppLuid | iface.index;
  iface.alias = profile.name;
  iface.description = profile.device;
  iface.ipv4 = profile.address;
  iface.prefix_length = profile.prefix_length;
  iface.metric = profile.interface_metric;
  iface.dns_servers = profile.dns_servers;
  iface.dns_suffix = profile.dns_suffix;
  net.interfaces.push_back(iface);
  if (profile.split_tunneling) {
    for (const std::string& prefix : profile.routes) {
      net.routes.push_back(Route{prefix, "0.0.0.0", iface.index, kVpnRouteMetric});
    }
  } else {
    net.routes.push_back(Route{"0.0.0.0/0", "0.0.0.0", iface.index, kVpnRouteMetric});
  }
  // HangUp uses this index to find what to remove.
  conn.interface_index = iface.index;
  conn.up = true;
}

std::string currentRoot() {
  return Root();
}

}  // namespace

Network DefaultNetwork() {
  Network net;
  net.interfaces.push_back(Interface{1, kIfTypeSoftwareLoopbackLuid | 1,
                                     "Loopback Pseudo-Interface 1",
                                     "Software Loopback Interface 1", false, true, "127.0.0.1", 8,
                                     75});
  net.interfaces.push_back(Interface{12, kIfTypeEthernetLuid | 12, "Ethernet",
                                     "Intel(R) Ethernet Connection I219-V", true, true,
                                     "192.168.1.20", 24, 25});
  // The third value must be the index of an interface above: 12 for Ethernet, 1 for loopback.
  net.routes.push_back(Route{"0.0.0.0/0", "192.168.1.1", 12, 0});
  net.routes.push_back(Route{"192.168.1.0/24", "0.0.0.0", 12, 256});
  net.routes.push_back(Route{"127.0.0.0/8", "0.0.0.0", 1, 256});
  return net;
}

std::string StatePath(const std::string& root) {
  return JoinPath({stateDir(root), "corp-network.json"});
}

std::string HostsPath(const std::string& root) {
  return JoinPath({root, "Windows", "System32", "drivers", "etc", "hosts"});
}

std::string HostsBackupPath(const std::string& root) {
  return JoinPath({root, "ProgramData", "Velmora", "hosts.backup"});
}

// Takes no lock, so outside Update the result is a snapshot that another process may already have
// replaced.
Result<Network> Load(const std::string& root) {
  auto bytes = ReadStateFile(StatePath(root));
  if (!bytes) return Fail(bytes.error());
  // Empty content means the default network, not a decoding error.
  if (bytes->empty()) return DefaultNetwork();
  Network net;
  if (auto ok = json::Decode(*bytes, net); !ok) {
    return Fail("corporate network state " + StatePath(root), ok.error());
  }
  return net;
}

// The lock spans load, change and save, so concurrent updates cannot overwrite each other. The
// callback must not call Update on the same root: that would open the lock file anew and wait
// forever for the lock held here.
Status Update(const std::string& root, const std::function<Status(Network&)>& change) {
  StateLock lock(root);
  if (lock.error()) return Fail(*lock.error());
  auto net = Load(root);
  if (!net) return Fail(net.error());
  // Edits made before the failure are dropped with the in-memory copy.
  if (auto ok = change(*net); !ok) return ok;
  return save(root, *net);
}

// Searches the current user's profiles first, then those of all users, so a name present in both
// resolves to the user's own unless scope says otherwise. The pointer refers into net.profiles; do
// not keep it across additions or removals there.
Profile* FindProfile(Network& net, std::string_view name, Scope scope) {
  for (bool allUsers : {false, true}) {
    if ((scope == Scope::kCurrentUser && allUsers) || (scope == Scope::kAllUsers && !allUsers)) {
      continue;
    }
    for (Profile& p : net.profiles) {
      if (p.all_users == allUsers && text::EqualFold(p.name, name)) return &p;
    }
  }
  return nullptr;
}

Connection* FindConnection(Network& net, std::string_view name) {
  for (Connection& c : net.connections) {
    if (text::EqualFold(c.profile, name)) return &c;
  }
  return nullptr;
}

Interface* FindInterface(Network& net, uint32_t index) {
  for (Interface& i : net.interfaces) {
    if (i.index == index) return &i;
  }
  return nullptr;
}

// Both strings must match exactly, and the first matching fault supplies the message.
std::optional<std::string> RouteFaultFor(const Network& net, std::string_view operation,
                                         std::string_view prefix) {
  for (const RouteFault& f : net.route_faults) {
    if (f.operation == operation && f.destination_prefix == prefix) return f.message;
  }
  return std::nullopt;
}

DialOutcome Dial(Network& net, std::string_view name, const std::string* user,
                 const std::string* password) {
  DialOutcome out;
  Profile* profile = FindProfile(net, name);
  if (profile == nullptr) {
    out.error = kRasErrorEntryNotFound;
    return out;
  }
  out.profile = profile->name;
  // Connections record a name without a scope, so profiles of the same name in both scopes count
  // as one connection.
  if (FindConnection(net, profile->name) != nullptr) {
    out.alreadyConnected = true;
    return out;
  }
  // Tested before the credentials, so a profile's set error is reported even when the password is
  // wrong too.
  if (profile->dial_error != 0) {
    out.error = profile->dial_error;
    return out;
  }
  // Checked when the profile names a user and the caller passes one. A user without a password
  // fails; a null user skips the check, which ConnectForTest relies on.
  if (!profile->user.empty() && user != nullptr &&
      (*user != profile->user || password == nullptr || *password != profile->password)) {
    out.error = kRasErrorAuthentication;
    return out;
  }
  Connection conn;
  conn.profile = profile->name;
  // Taken after the checks, so a refused dial uses up no handle.
  conn.handle = net.next_handle++;
  conn.up = false;
  // A late profile is recorded as connected but not up, without interface or routes, until BringUp
  // is called.
  if (!profile->comes_up_late) bringUpLocked(net, conn, *profile);
  net.connections.push_back(conn);
  return out;
}

int HangUp(Network& net, std::string_view name) {
  auto it = std::find_if(net.connections.begin(), net.connections.end(),
                         [&](const Connection& c) { return text::EqualFold(c.profile, name); });
  if (it == net.connections.end()) return kRasErrorNotConnected;
  // Zero means the connection has not come up and owns no interface; assigned indexes start at 20.
  if (it->interface_index != 0) removeInterfaceAndRoutes(net, it->interface_index);
  net.connections.erase(it);
  return 0;
}

// Finishes a late connection. Returns false, changing nothing, if there is no such connection, it
// is already up, or its profile has since been removed.
bool BringUp(Network& net, std::string_view name) {
  Connection* conn = FindConnection(net, name);
  if (conn == nullptr || conn->up) return false;
  Profile* profile = FindProfile(net, conn->profile);
  if (profile == nullptr) return false;
  bringUpLocked(net, *conn, *profile);
  return true;
}

// ---- Test helpers -----------------------------------------------------------

Result<Network> LoadForTest() {
  return Load(currentRoot());
}

Status UpdateForTest(const std::function<void(Network&)>& change) {
  return Update(currentRoot(), [&](Network& net) {
    change(net);
    return Ok();
  });
}

Status AddProfileForTest(Profile profile) {
  return UpdateForTest([&](Network& net) {
    std::erase_if(net.profiles, [&](const Profile& p) {
      return p.all_users == profile.all_users && p.name == profile.name;
    });
    // Moved after the erase, whose predicate still reads the profile's name and scope.
    net.profiles.push_back(std::move(profile));
  });
}

Status ConnectForTest(std::string_view name) {
  return Update(currentRoot(), [&](Network& net) -> Status {
    DialOutcome dial = Dial(net, name, nullptr, nullptr);
    if (dial.error != 0) return Fail("dial " + std::string(name) + ": " + std::to_string(dial.error));
    return Ok();
  });
}

Status BringUpForTest(std::string_view name) {
  return Update(currentRoot(), [&](Network& net) -> Status {
    if (!BringUp(net, name)) return Fail("no late connection of " + std::string(name));
    return Ok();
  });
}

Status SetUplinkForTest(std::string gateway, uint32_t index, int metric) {
  return Update(currentRoot(), [&](Network& net) -> Status {
    if (FindInterface(net, index) == nullptr) {
      return Fail("no interface " + std::to_string(index));
    }
    // Replaces the default routes of hardware interfaces; those on other interfaces, such as a
    // full-tunnel VPN's, are kept unless marked as hardware.
    std::erase_if(net.routes, [&](const Route& r) {
      const Interface* iface = FindInterface(net, r.interface_index);
      return r.destination_prefix == "0.0.0.0/0" && iface != nullptr && iface->hardware;
    });
    net.routes.push_back(Route{"0.0.0.0/0", gateway, index, metric});
    return Ok();
  });
}

Status AddInterfaceForTest(Interface iface) {
  return UpdateForTest([&](Network& net) {
    // Replacing an interface also drops its routes, so add routes after it.
    removeInterfaceAndRoutes(net, iface.index);
    net.interfaces.push_back(std::move(iface));
  });
}

Status AddRouteForTest(Route route) {
  return UpdateForTest([&](Network& net) { net.routes.push_back(std::move(route)); });
}

Status SetNameForTest(std::string host, std::vector<std::string> addresses) {
  // Keys are stored in lower case, and a second call for a host replaces its addresses.
  return UpdateForTest([&](Network& net) { net.names[text::ToLower(host)] = std::move(addresses); });
}

Status AddRouteFaultForTest(RouteFault fault) {
  return UpdateForTest([&](Network& net) { net.route_faults.push_back(std::move(fault)); });
}

Status OverrideScriptForTest(ScriptOverride answer) {
  return UpdateForTest([&](Network& net) {
    // Keeps one override per kind, the latest.
    std::erase_if(net.script_overrides,
                  [&](const ScriptOverride& o) { return o.kind == answer.kind; });
    net.script_overrides.push_back(std::move(answer));
  });
}

}  // namespace velmora::platform::sim::corpnet
