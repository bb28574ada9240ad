#pragma once

// The simulated corporate network: the one state that the RAS backend, the name
// lookup and the stand-ins of rasdial.exe, route.exe and powershell.exe read and
// change, so that the corporate VPN's flows run end to end in the simulation.
// It lives in <root>/sim-state/corp-network.json:
//
//   profiles     the VPN entries of the phone books (name, server, split flag,
//                profile routes, the DNS settings the server hands out) with the
//                credentials their server accepts and how tests want their
//                dials to go;
//   connections  the dialled entries, with the interface each one runs on;
//   interfaces   the IPv4 interfaces (index, LUID, alias, adapter description,
//                hardware or not, up or not, address, metric, DNS servers and
//                connection-specific suffix);
//   routes       the active route table (ActiveStore: prefix, next hop,
//                interface, metric);
//   names        what the resolver answers for host names;
//   route_faults, script_overrides, hosts_write_fault, hosts_replace_error,
//   hosts_move_faults
//                failures that tests ask for.
//
// Beside the state file, the network has the hosts file at its Windows place,
// <root>/Windows/System32/drivers/etc/hosts (HostsPath), which the system backs
// up once to hosts.backup in its data folder (HostsBackupPath). The legacy
// scheduled task of the corporate VPN is a task of the simulated Task Scheduler
// (programs/schtasks/task_state.h).
//
// The physical uplink is what the table says it is: the hardware interfaces
// that are up and their default routes. Without a state file the network is a
// machine on a home LAN: loopback (index 1) and "Ethernet" (index 12,
// 192.168.1.20/24) with its default route through 192.168.1.1, and no VPN.
//
// Every function takes the sim root, because the stand-ins run as programs of
// their own and find the root from their place; the ForTest helpers use the
// simulation's current root. Changes are made under an exclusive lock of
// <root>/sim-state/corp-network.lock; a reader needs no lock because the file
// is always replaced whole.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace velmora::platform::sim::corpnet {

struct Profile {
  std::string name;
  bool all_users = false;  // in the all-users phone book, else the user's own
  std::string server;      // the server address as the profile holds it
  bool split_tunneling = false;
  std::vector<std::string> routes;  // the profile's own routes, IPv4 prefixes
  // The adapter a dial brings up and the address it gets there.
  std::string device = "WAN Miniport (IKEv2)";
  std::string address = "10.255.0.2";
  int prefix_length = 32;
  int interface_metric = 26;
  // The IPv4 DNS settings a connection's interface gets.
  std::vector<std::string> dns_servers;
  std::string dns_suffix;
  // The credentials the server accepts; an empty user accepts any.
  std::string user;
  std::string password;
  // How dials go, for tests: every dial fails with this RAS error code (0:
  // none), rasdial writes `dial_message` in place of its own text for the
  // code, rasdial takes `dial_delay_ms` before it answers and then waits
  // while the file `dial_hold_file` exists (at most 30 s, inside the dial's own
  // limit), and a connection that `comes_up_late` is accepted but shows
  // nowhere until BringUp.
  int dial_error = 0;
  std::string dial_message;
  int dial_delay_ms = 0;
  std::string dial_hold_file;
  bool comes_up_late = false;
};

struct Connection {
  std::string profile;  // the profile's name as it stands in `profiles`
  uint64_t handle = 0;
  uint32_t interface_index = 0;  // 0 while a late connection is not up yet
  bool up = true;
  uint32_t bytes_sent = 0;
  uint32_t bytes_received = 0;
};

struct Interface {
  uint32_t index = 0;
  uint64_t luid = 0;
  std::string alias;
  std::string description;
  bool hardware = false;  // a physical adapter
  bool up = true;         // adapter Up, interface Connected
  std::string ipv4;       // its address, empty when it has none
  int prefix_length = 0;
  int metric = 0;  // the IPv4 interface metric
  std::vector<std::string> dns_servers;  // its DNS server addresses (IPv4 and IPv6)
  std::string dns_suffix;                // its connection-specific DNS suffix
};

struct Route {
  std::string destination_prefix;  // canonical IPv4 prefix
  std::string next_hop;            // dotted IPv4, "0.0.0.0" on-link
  uint32_t interface_index = 0;
  int route_metric = 0;
};

// A route operation that fails for one destination prefix. `operation` is
// "New-NetRoute", "Remove-NetRoute" or "route.exe".
struct RouteFault {
  std::string operation;
  std::string destination_prefix;
  std::string message;
};

// A script kind of the PowerShell stand-in that answers `output` with
// `exit_code` after `delay_ms`, in place of its own answer. With `hold_file`
// the answer first creates "<hold_file>.held" and then waits while the file
// `hold_file` exists (at most 30 s), so that a test holds the script in
// flight for as long as it needs.
struct ScriptOverride {
  std::string kind;
  std::string output;
  int exit_code = 0;
  int delay_ms = 0;
  std::string hold_file;
};

struct Network {
  std::vector<Profile> profiles;
  std::vector<Connection> connections;
  std::vector<Interface> interfaces;
  std::vector<Route> routes;
  std::map<std::string, std::vector<std::string>> names;
  std::vector<RouteFault> route_faults;
  std::vector<ScriptOverride> script_overrides;
  // When set, a rewrite of the hosts file fails with this message after it has
  // written part of the new file, as a full disk would make it.
  std::string hosts_write_fault;
  // When 1176 (ERROR_UNABLE_TO_MOVE_REPLACEMENT) or 1177
  // (ERROR_UNABLE_TO_MOVE_REPLACEMENT_2), the rewrite's [IO.File]::Replace
  // fails with that error and leaves the files as ReplaceFile leaves them.
  int hosts_replace_error = 0;
  // The file names (as "hosts.velmora-old") whose [IO.File]::Move fails, as a
  // file that another program holds open makes it fail.
  std::vector<std::string> hosts_move_faults;
  uint64_t next_handle = 1;
};

VELMORA_JSON(Profile, F("name", &Profile::name), F("all_users", &Profile::all_users),
             F("server", &Profile::server), F("split_tunneling", &Profile::split_tunneling),
             F("routes", &Profile::routes), F("device", &Profile::device),
             F("address", &Profile::address), F("prefix_length", &Profile::prefix_length),
             F("interface_metric", &Profile::interface_metric),
             Opt("dns_servers", &Profile::dns_servers), Opt("dns_suffix", &Profile::dns_suffix),
             Opt("user", &Profile::user),
             Opt("password", &Profile::password), Opt("dial_error", &Profile::dial_error),
             Opt("dial_message", &Profile::dial_message),
             Opt("dial_delay_ms", &Profile::dial_delay_ms),
             Opt("dial_hold_file", &Profile::dial_hold_file),
             Opt("comes_up_late", &Profile::comes_up_late))
VELMORA_JSON(Connection, F("profile", &Connection::profile), F("handle", &Connection::handle),
             F("interface_index", &Connection::interface_index), F("up", &Connection::up),
             F("bytes_sent", &Connection::bytes_sent),
             F("bytes_received", &Connection::bytes_received))
VELMORA_JSON(Interface, F("index", &Interface::index), F("luid", &Interface::luid),
             F("alias", &Interface::alias), F("description", &Interface::description),
             F("hardware", &Interface::hardware), F("up", &Interface::up),
             F("ipv4", &Interface::ipv4), F("prefix_length", &Interface::prefix_length),
             F("metric", &Interface::metric), Opt("dns_servers", &Interface::dns_servers),
             Opt("dns_suffix", &Interface::dns_suffix))
VELMORA_JSON(Route, F("destination_prefix", &Route::destination_prefix),
             F("next_hop", &Route::next_hop), F("interface_index", &Route::interface_index),
             F("route_metric", &Route::route_metric))
VELMORA_JSON(RouteFault, F("operation", &RouteFault::operation),
             F("destination_prefix", &RouteFault::destination_prefix),
             F("message", &RouteFault::message))
VELMORA_JSON(ScriptOverride, F("kind", &ScriptOverride::kind), F("output", &ScriptOverride::output),
             F("exit_code", &ScriptOverride::exit_code), F("delay_ms", &ScriptOverride::delay_ms),
             Opt("hold_file", &ScriptOverride::hold_file))
VELMORA_JSON(Network, F("profiles", &Network::profiles), F("connections", &Network::connections),
             F("interfaces", &Network::interfaces), F("routes", &Network::routes),
             F("names", &Network::names), F("route_faults", &Network::route_faults),
             F("script_overrides", &Network::script_overrides),
             Opt("hosts_write_fault", &Network::hosts_write_fault),
             Opt("hosts_replace_error", &Network::hosts_replace_error),
             Opt("hosts_move_faults", &Network::hosts_move_faults),
             F("next_handle", &Network::next_handle))

// RAS error codes of the simulated dials.
inline constexpr int kRasErrorEntryNotFound = 623;
inline constexpr int kRasErrorAuthentication = 691;
inline constexpr int kRasErrorNotConnected = 668;

// The machine without a state file.
Network DefaultNetwork();

std::string StatePath(const std::string& root);
// The hosts file of `root`'s Windows, and the system's backup of it.
std::string HostsPath(const std::string& root);
std::string HostsBackupPath(const std::string& root);
// The state of `root`; DefaultNetwork when there is no state file yet.
Result<Network> Load(const std::string& root);
// Runs `change` on the state under the state's lock and writes what it leaves
// behind; nothing is written when it fails.
Status Update(const std::string& root, const std::function<Status(Network&)>& change);

// Which phone book a lookup searches.
enum class Scope { kAny, kCurrentUser, kAllUsers };
// The profile named `name` (ignoring case, as Windows compares entry names);
// with kAny the user's own entry before the all-users one.
Profile* FindProfile(Network& net, std::string_view name, Scope scope = Scope::kAny);
// The connection of the profile named `name` (ignoring case), up or not.
Connection* FindConnection(Network& net, std::string_view name);
Interface* FindInterface(Network& net, uint32_t index);
// The message of the fault asked for `operation` on `prefix`, if any.
std::optional<std::string> RouteFaultFor(const Network& net, std::string_view operation,
                                         std::string_view prefix);

// What a dial did.
struct DialOutcome {
  int error = 0;  // a RAS error code; 0 when the connection was made or stood
  bool alreadyConnected = false;
  std::string profile;  // the profile's own name
};
// Dials the profile named `name` as rasdial does: a missing profile is 623, a
// user and password the server does not accept 691, a profile told to fail its
// code. A made connection brings up its interface (alias = the profile's name)
// and routes: the default route on-link in full-tunnel mode, the profile's
// routes in split mode; a connection that comes up late waits for BringUp.
DialOutcome Dial(Network& net, std::string_view name, const std::string* user,
                 const std::string* password);
// Ends the connection of `name` with its interface and routes; 668 when there
// is none.
int HangUp(Network& net, std::string_view name);
// Brings a late connection up (interface and routes); false when `name` has no
// connection waiting.
bool BringUp(Network& net, std::string_view name);

// ---- Test helpers, on the simulation's current root -------------------------

Result<Network> LoadForTest();
Status UpdateForTest(const std::function<void(Network&)>& change);
// Adds a profile (replacing one of the same name).
Status AddProfileForTest(Profile profile);
// Connects `name` as a successful dial would, without rasdial.
Status ConnectForTest(std::string_view name);
Status BringUpForTest(std::string_view name);
// Makes the default route of the physical uplink go through `gateway` on
// interface `index` (an existing interface) with `metric`, replacing the other
// default routes of hardware interfaces.
Status SetUplinkForTest(std::string gateway, uint32_t index, int metric = 0);
// Adds an interface that is up.
Status AddInterfaceForTest(Interface iface);
// Adds a route to the table.
Status AddRouteForTest(Route route);
// What the resolver answers for `host`.
Status SetNameForTest(std::string host, std::vector<std::string> addresses);
Status AddRouteFaultForTest(RouteFault fault);
Status OverrideScriptForTest(ScriptOverride answer);

}  // namespace velmora::platform::sim::corpnet
